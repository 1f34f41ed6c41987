<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>AudioImport</name>
    <message numerus="yes">
        <source>The file ends early; it seems to be incomplete (its last %n seconds are missing).</source>
        <translation>
            <numerusform>The file ends early; it seems to be incomplete (its last %n second is missing).</numerusform>
            <numerusform>The file ends early; it seems to be incomplete (its last %n seconds are missing).</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ByteCount</name>
    <message numerus="yes">
        <source>%n bytes</source>
        <comment>File size under a kilobyte</comment>
        <translation>
            <numerusform>%n byte</numerusform>
            <numerusform>%n bytes</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>GeneralTab</name>
    <message numerus="yes">
        <source>%n selected</source>
        <translation>
            <numerusform>%n selected</numerusform>
            <numerusform>%n selected</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>RetentionSlider</name>
    <message numerus="yes">
        <source>%n min</source>
        <comment>Retention period in minutes</comment>
        <translation>
            <numerusform>%n min</numerusform>
            <numerusform>%n min</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n GB</source>
        <comment>Audio retention in gigabytes</comment>
        <translation>
            <numerusform>%n GB</numerusform>
            <numerusform>%n GB</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n MB</source>
        <comment>Audio retention in megabytes</comment>
        <translation>
            <numerusform>%n MB</numerusform>
            <numerusform>%n MB</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>SessionExporter</name>
    <message numerus="yes">
        <source>%n sessions could not be exported and were left out: %1</source>
        <comment>Folder export error; the argument is the first session&apos;s problem</comment>
        <translation>
            <numerusform>%n session could not be exported and was left out: %1</numerusform>
            <numerusform>%n sessions could not be exported and were left out: %1</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>orvella::AppState</name>
    <message numerus="yes">
        <source>Their voice is erased and never recognised again, and the %n session(s) they speak in are deleted for good.</source>
        <comment>Explanation of the question whether an agent may forget a speaker</comment>
        <translation>
            <numerusform>Their voice is erased and never recognised again, and the %n session they speak in is deleted for good.</numerusform>
            <numerusform>Their voice is erased and never recognised again, and the %n sessions they speak in are deleted for good.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>orvella::EncryptionMigrationView</name>
    <message numerus="yes">
        <source>%n items verified and secured.</source>
        <comment>Verified item count after migration</comment>
        <translation>
            <numerusform>%n item verified and secured.</numerusform>
            <numerusform>%n items verified and secured.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n items were already unreadable and remain in Library warnings.</source>
        <comment>Preexisting unreadable item count after migration</comment>
        <translation>
            <numerusform>%n item was already unreadable and remains in Library warnings.</numerusform>
            <numerusform>%n items were already unreadable and remain in Library warnings.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>orvella::ExpectedLanguagesSheet</name>
    <message numerus="yes">
        <source>%n language(s) selected</source>
        <translation>
            <numerusform>%n language selected</numerusform>
            <numerusform>%n languages selected</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>orvella::LibraryToolbar</name>
    <message numerus="yes">
        <source>%n sessions pending</source>
        <comment>VoiceOver value for pending session count in toolbar</comment>
        <translation>
            <numerusform>%n session pending</numerusform>
            <numerusform>%n sessions pending</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>orvella::MenuBarView</name>
    <message numerus="yes">
        <source>%n sessions pending</source>
        <comment>VoiceOver value for pending session count</comment>
        <translation>
            <numerusform>%n session pending</numerusform>
            <numerusform>%n sessions pending</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>orvella::NativeTranscriptTextView</name>
    <message numerus="yes">
        <source>Identify %n segments as…</source>
        <comment>Context menu for bulk speaker reassignment</comment>
        <translation>
            <numerusform>Identify %n segment as…</numerusform>
            <numerusform>Identify %n segments as…</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>orvella::NewSpeakerSheet</name>
    <message numerus="yes">
        <source>%n segments selected</source>
        <comment>Multi-segment selection indicator</comment>
        <translation>
            <numerusform>%n segment selected</numerusform>
            <numerusform>%n segments selected</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>orvella::RetentionTab</name>
    <message numerus="yes">
        <source>%n sessions (%1) will be deleted with their audio.</source>
        <comment>Warning about files to be deleted: count, size</comment>
        <translation>
            <numerusform>%n session (%1) will be deleted with its audio.</numerusform>
            <numerusform>%n sessions (%1) will be deleted with their audio.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>orvella::SessionViewerContent</name>
    <message numerus="yes">
        <source>%n speakers</source>
        <comment>Speaker count</comment>
        <translation>
            <numerusform>%n speaker</numerusform>
            <numerusform>%n speakers</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>orvella::SpeakerAttributionView</name>
    <message numerus="yes">
        <source>%n speakers</source>
        <comment>Number of speakers detected</comment>
        <translation>
            <numerusform>%n speaker</numerusform>
            <numerusform>%n speakers</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Name %n Recognized Speakers</source>
        <comment>Apply every confident enrolled-speaker match</comment>
        <translation>
            <numerusform>Name %n Recognized Speaker</numerusform>
            <numerusform>Name %n Recognized Speakers</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>orvella::core::LibraryViewModel</name>
    <message numerus="yes">
        <source>Could Not Import %n Files</source>
        <comment>Title of the alert for several files that could not be imported</comment>
        <translation>
            <numerusform>Could Not Import %n File</numerusform>
            <numerusform>Could Not Import %n Files</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>orvella::os::NotificationService</name>
    <message numerus="yes">
        <source>%n speaker(s) in your last session still need a name.</source>
        <translation>
            <numerusform>%n speaker in your last session still needs a name.</numerusform>
            <numerusform>%n speakers in your last session still need a name.</numerusform>
        </translation>
    </message>
</context>
</TS>
