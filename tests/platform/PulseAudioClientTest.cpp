/*
 * Loads the PulseAudio client library at run time and calls it through the members of
 * PulseAudioClient. The first test uses the instance shared by the process; the second asks load()
 * for files that cannot serve and checks the reason in the exception.
 */
#include "platform/PulseAudioClient.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace orvella;

TEST(PulseAudioClientTest, TheSystemLibraryIsLoadedOnceAndAnswers)
{
    const PulseAudioClient &client = pulseAudioClient();
    EXPECT_EQ(&pulseAudioClient(), &client) << "one library for the whole process";
    // Calls go to the real library.
    EXPECT_STREQ(client.strerror(PA_ERR_CONNECTIONREFUSED), "Connection refused");
    pa_mainloop *loop = client.mainloop_new();
    // Stops here on null, because the calls below pass the loop to the real library.
    ASSERT_NE(loop, nullptr);
    EXPECT_NE(client.mainloop_get_api(loop), nullptr);
    // Frees the API table as well, which belongs to the loop and must not be used afterwards.
    client.mainloop_free(loop);
}

TEST(PulseAudioClientTest, ALibraryThatCannotBeHadIsRefusedWithTheReason)
{
    struct Case
    {
        const char *name;
        QString fileName;
        QStringList expected; // parts of the message
    };
    const Case cases[] = {
        {"missing file", QStringLiteral("libpulse-orvella-missing.so.0"),
         {QStringLiteral("could not be loaded"), QStringLiteral("libpulse-orvella-missing.so.0"),
          QStringLiteral("No such file")}},
        {"not a library", QStringLiteral("/etc/hostname"), {QStringLiteral("could not be loaded"), QStringLiteral("/etc/hostname")}},
        // A real library that is not the client library: the first function it lacks is named.
        {"another library", QStringLiteral("libm.so.6"), {QStringLiteral("libm.so.6"), QStringLiteral("lacks pa_mainloop_new")}},
    };
    for (const Case &c : cases) {
        try {
            // Returning normally counts as a failure. An exception of another type passes the
            // handler below and fails the test too.
            PulseAudioClient::load(c.fileName);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const PulseAudioClientUnavailable &error) {
            for (const QString &part : c.expected)
                EXPECT_TRUE(error.message().contains(part)) << c.name << ": " << error.what();
            EXPECT_EQ(QString::fromStdString(error.what()), error.message());
        }
    }
}
