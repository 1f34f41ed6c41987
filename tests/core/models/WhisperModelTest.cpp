/*
 * Tests speech models from the catalog to the finished folder: JSON entries are checked, files are
 * fetched from a local server, sizes and digests are compared, and models are deleted or pruned. A
 * WhisperModel is made from an identifier and finds its entry in a shared catalog, so a test
 * installs that catalog before it uses a model, and the fixture clears it afterwards. Server
 * answers are set up to come slowly, break off or carry wrong bytes, and the models folder is then
 * listed to see what stayed. The later tests cover the shipped catalog and the choice of models by
 * language and memory.
 */
#include "core/models/WhisperModel.h"

#include "support/AwaitTask.h"
#include "support/LocalHttpServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace orvella::core;
using orvella::test::LocalHttpServer;

namespace {

QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray sha1(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

// Catalogs are refused unless a built-in entry comes first, so the test catalogs meant to load
// start with this one. It lists no files to fetch and names its parts relative to a directory
// written with a placeholder.
QJsonObject builtInEntry()
{
    return QJsonObject{{"id", "pocketsphinx-en-us"}, {"displayName", "Built-in"}, {"builtIn", true}, {"engine", "pocketsphinx"},
                       {"directory", "@POCKETSPHINX@/en-us"}, {"languages", QJsonArray{"en"}}, {"sizeMB", 37},
                       {"acousticModel", "en-us"}, {"languageModel", "en-us.lm.bin"}, {"dictionary", "cmudict-en-us.dict"}};
}

// An empty checksum stands for the true digest of the body; passing another one makes an entry
// whose download must be refused. The size comes from the same body, so the entry fits what is
// served unless a test serves something else.
QJsonObject fileEntry(const QString &path, const QUrl &url, const QByteArray &body, const QByteArray &checksum = {})
{
    return QJsonObject{{"path", path}, {"url", url.toString()}, {"size", double(body.size())},
                       {"sha256", QString::fromLatin1(checksum.isEmpty() ? sha256(body) : checksum)}};
}

class WhisperModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_models.isValid());
        ASSERT_TRUE(m_server.start());
        // Together the files hold 300000 + 120000 + 17 = 420017 bytes, so the first one makes up
        // about 71 percent of the model and a slow or broken answer for it shapes the whole
        // download.
        m_mdef = QByteArray(300000, 'm');
        m_lm = QByteArray(120000, 'l');
        m_dict = QByteArrayLiteral("hello HH AH L OW\n");
    }
    // The shared catalog would outlive the test while pointing into its temporary folder, so the
    // next test must not inherit it.
    void TearDown() override { WhisperModelCatalog::setShared(nullptr); }

    // A catalog with the built-in model and one downloadable model of three files served by
    // the local server as `responses` says (the dictionary's checksum may be made wrong).
    void install(LocalHttpServer::Response mdefResponse, bool wrongDictionaryChecksum = false,
                 QJsonObject extra = {})
    {
        // A response given without a body gets the right file content, so a row such as the one
        // with status 500 differs only in how it is answered.
        if (mdefResponse.body.isEmpty())
            mdefResponse.body = m_mdef;
        m_server.serve("/small/mdef", mdefResponse);
        m_server.serve("/small/lm", LocalHttpServer::Response{m_lm});
        m_server.serve("/small/dict", LocalHttpServer::Response{m_dict});
        QJsonObject small{{"id", "small-en"}, {"displayName", "Small English"}, {"engine", "pocketsphinx"},
                          {"languages", QJsonArray{"en", "de"}},
                          {"sizeMB", 1}, {"acousticModel", "am"}, {"languageModel", "model.lm"},
                          {"dictionary", "words.dict"},
                          {"files", QJsonArray{fileEntry("am/mdef", m_server.url("/small/mdef"), m_mdef),
                                               fileEntry("model.lm", m_server.url("/small/lm"), m_lm),
                                               fileEntry("words.dict", m_server.url("/small/dict"), m_dict,
                                                         wrongDictionaryChecksum ? sha256("other") : QByteArray())}}};
        QJsonArray models{builtInEntry(), small};
        if (!extra.isEmpty())
            models.append(extra);
        WhisperModelCatalog::setShared(std::make_shared<const WhisperModelCatalog>(
            WhisperModelCatalog::fromJson(QJsonDocument(QJsonObject{{"models", models}}).toJson(), m_models.path())));
    }

    // Nothing but finished model folders may be in the models folder.
    QStringList modelFolderContents() const
    {
        // Hidden entries are listed too, so a leftover with a leading dot would not go unseen.
        return QDir(m_models.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    QTemporaryDir m_models;
    LocalHttpServer m_server;
    QByteArray m_mdef, m_lm, m_dict;
};

} // namespace

TEST_F(WhisperModelTest, CatalogRefusesUnsafeOrIncompleteEntries)
{
    // The rows below change this valid entry in as few places as they can, so a refusal can be put
    // down to the change; after the loop the unchanged entry must be accepted.
    const QJsonObject good{{"id", "x"}, {"engine", "pocketsphinx"}, {"acousticModel", "am"}, {"languageModel", "lm"}, {"dictionary", "d"},
                           {"files", QJsonArray{QJsonObject{{"path", "am/mdef"}, {"url", "https://example.org/m"},
                                                            {"size", 10}, {"sha256", QString(64, 'a')}}}}};
    // JSON values are copies once taken out, so the changed file object has to be put back into
    // the entry.
    auto withFile = [&](const char *key, const QJsonValue &value) {
        QJsonObject entry = good;
        QJsonObject file = entry["files"].toArray().first().toObject();
        file[key] = value;
        entry["files"] = QJsonArray{file};
        return entry;
    };
    auto withField = [&](const char *key, const QJsonValue &value) {
        QJsonObject entry = good;
        entry[key] = value;
        return entry;
    };
    QJsonObject whisperLeaving = withField("engine", "whisper");
    whisperLeaving["modelFile"] = "../m.bin";
    struct Case { const char *name; QJsonArray models; };
    // The rows ending in a line feed catch a pattern closed with $, which in regular expressions
    // also matches just before a final line feed. For the checksum, 63 letters and the line feed
    // make the usual 64 characters, so a length check alone would let it pass. The size 1e300 is a
    // valid JSON number that no 64-bit integer can hold.
    const std::vector<Case> invalid = {
        {"no built-in first", QJsonArray{good}},
        {"path leaving the folder", QJsonArray{builtInEntry(), withFile("path", "../../.bashrc")}},
        {"absolute path", QJsonArray{builtInEntry(), withFile("path", "/etc/passwd")}},
        {"file URL", QJsonArray{builtInEntry(), withFile("url", "file:///etc/passwd")}},
        {"missing checksum", QJsonArray{builtInEntry(), withFile("sha256", "")}},
        {"checksum that is not hex", QJsonArray{builtInEntry(), withFile("sha256", QString(64, 'z'))}},
        {"checksum ending in a line feed", QJsonArray{builtInEntry(), withFile("sha256", QString(63, 'a') + QLatin1Char('\n'))}},
        {"identifier ending in a line feed", QJsonArray{builtInEntry(), withField("id", "x\n")}},
        {"unknown engine", QJsonArray{builtInEntry(), withField("engine", "other")}},
        {"Whisper model file leaving the folder", QJsonArray{builtInEntry(), whisperLeaving}},
        {"missing size", QJsonArray{builtInEntry(), withFile("size", QJsonValue())}},
        {"size beyond any file", QJsonArray{builtInEntry(), withFile("size", 1e300)}},
        {"negative size", QJsonArray{builtInEntry(), withFile("size", -1)}},
        {"identifier with a path", QJsonArray{builtInEntry(), withField("id", "../models")}},
        {"engine file leaving the folder", QJsonArray{builtInEntry(), withField("dictionary", "../d")}},
        {"downloadable without files", QJsonArray{builtInEntry(), withField("files", QJsonArray{})}},
        {"listed twice", QJsonArray{builtInEntry(), good, good}},
    };
    for (const auto &c : invalid) {
        const QByteArray json = QJsonDocument(QJsonObject{{"models", c.models}}).toJson();
        EXPECT_THROW(WhisperModelCatalog::fromJson(json, m_models.path()), orvella::OrvellaError) << c.name;
    }
    const auto catalog = WhisperModelCatalog::fromJson(
        QJsonDocument(QJsonObject{{"models", QJsonArray{builtInEntry(), good}}}).toJson(), m_models.path());
    ASSERT_EQ(catalog.entries().size(), 2);
    // The digest is kept as the hex text of the catalog, not as raw bytes, and its kind follows
    // from the sha256 key.
    EXPECT_EQ(catalog.entries().at(1).files.first().digest, QByteArray(64, 'a'));
    EXPECT_EQ(catalog.entries().at(1).files.first().digestName(), QStringLiteral("SHA-256"));

    // The shipped catalog has to load under the same rules, so a bad edit there shows up here.
    const auto shipped = WhisperModelCatalog::builtIn();
    ASSERT_FALSE(shipped.entries().isEmpty());
    EXPECT_TRUE(shipped.entries().first().builtIn);
}

TEST_F(WhisperModelTest, BuiltInModelIsPresentWithoutDownload)
{
    install({});
    const WhisperModel model = WhisperModel::builtIn();
    EXPECT_EQ(WhisperModel::allCases().first(), model);
    EXPECT_TRUE(model.isBuiltIn());
    EXPECT_TRUE(model.isDownloaded());
    EXPECT_TRUE(model.isAvailableForUse());
    EXPECT_FALSE(model.formattedDiskUsage().has_value());

    std::vector<double> progress;
    orvella::test::awaitTask(model.download([&](double p) { progress.push_back(p); }));
    // Downloading what is already there reports 1.0 once and finishes, so a caller that waits for
    // progress still sees the end.
    EXPECT_EQ(progress, std::vector<double>{1.0});
    EXPECT_EQ(m_server.requestCount("/small/mdef"), 0);
    EXPECT_THROW(model.deleteModel(), ModelDownloadError);
    EXPECT_TRUE(model.isAvailableForUse());

    // An identifier missing from the catalog still makes a usable object: it reports itself as
    // absent, and an error comes only when a download is asked for.
    const WhisperModel unknown(QStringLiteral("no-such-model"));
    EXPECT_FALSE(unknown.isDownloaded());
    EXPECT_FALSE(unknown.isAvailableForUse());
    EXPECT_THROW(orvella::test::awaitTask(unknown.download({})), ModelDownloadError);
}

TEST_F(WhisperModelTest, DownloadReportsProgressVerifiesAndMovesTheModelIntoPlace)
{
    install({{}, 200, 50000, 5});
    const WhisperModel model(QStringLiteral("small-en"));
    EXPECT_FALSE(model.isDownloaded());
    EXPECT_FALSE(model.isAvailableForUse());

    std::vector<double> progress;
    orvella::test::awaitTask(model.download([&](double p) { progress.push_back(p); }));

    ASSERT_GE(progress.size(), 4u) << "the slow file reports several steps";
    // Equal neighbours are allowed, so a value may be reported twice, but progress may not fall
    // back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    // At least one report must lie well inside the transfer; a jump from 0 straight to 1 could
    // satisfy the checks above.
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double p) { return p > 0.1 && p < 0.9; }));

    EXPECT_TRUE(model.isDownloaded());
    EXPECT_TRUE(model.isAvailableForUse());
    // Usage is the sum of the three files, 420017 bytes, so nothing else may be stored with the
    // model.
    EXPECT_EQ(model.diskUsageBytes(), m_mdef.size() + m_lm.size() + m_dict.size());
    EXPECT_TRUE(model.formattedDiskUsage().has_value());
    QFile dictionary(model.engineFiles().dictionary);
    ASSERT_TRUE(dictionary.open(QIODevice::ReadOnly));
    EXPECT_EQ(dictionary.readAll(), m_dict);
    EXPECT_EQ(modelFolderContents(), QStringList{"small-en"});

    // Already present: a second download fetches nothing.
    orvella::test::awaitTask(model.download({}));
    // The count covers both downloads, so 1 means that the second sent no request for this file.
    EXPECT_EQ(m_server.requestCount("/small/mdef"), 1);

    model.deleteModel();
    EXPECT_FALSE(model.isDownloaded());
    EXPECT_TRUE(modelFolderContents().isEmpty());
}

TEST_F(WhisperModelTest, FailedDownloadsLeaveNothingBehind)
{
    struct Case
    {
        const char *name;
        LocalHttpServer::Response mdef;
        bool wrongChecksum;
        const char *messagePart;
    };
    // The oversized row serves 305000 bytes where the catalog says 300000. The wrong checksum
    // belongs to the dictionary, the last file listed, so the other two files must be thrown away
    // although they are good.
    const std::vector<Case> cases = {
        {"wrong checksum", {}, true, "checksum"},
        {"connection lost mid-transfer", {{}, 200, 10000, 1, 150000}, false, "failed"},
        {"server error", {{}, 500}, false, "failed"},
        {"more bytes than the catalog says", {m_mdef + QByteArray(5000, 'x'), 200, 20000, 1}, false, "larger"},
    };
    for (const auto &c : cases) {
        // A new catalog and new answers are set up for each row; the folder found empty at the end
        // of one row is the starting point of the next.
        install(c.mdef, c.wrongChecksum);
        const WhisperModel model(QStringLiteral("small-en"));
        try {
            orvella::test::awaitTask(model.download({}));
            ADD_FAILURE() << c.name << ": the download succeeded";
        } catch (const ModelDownloadError &error) {
            EXPECT_TRUE(error.localizedDescription().contains(QLatin1String(c.messagePart)))
                << c.name << ": " << error.localizedDescription().toStdString();
        }
        EXPECT_FALSE(model.isDownloaded()) << c.name;
        EXPECT_TRUE(modelFolderContents().isEmpty()) << c.name << ": " << modelFolderContents().join(", ").toStdString();
    }
}

TEST_F(WhisperModelTest, CancellingADownloadStopsItAndRemovesThePartialFiles)
{
    install({{}, 200, 10000, 20});
    const WhisperModel model(QStringLiteral("small-en"));
    // Declared before the task, since the callback uses it by reference while the download runs.
    orvella::TaskHandle handle;
    double lastProgress = 0;
    auto task = model.download(
        [&](double p) {
            lastProgress = p;
            // Cancelling from inside the progress callback makes certain that the transfer is
            // under way, and the bound of 0.5 below shows that it stopped soon after.
            if (p > 0.05)
                handle.cancel();
        },
        handle.token());
    EXPECT_THROW(orvella::test::awaitTask(std::move(task)), orvella::CancellationError);
    EXPECT_LT(lastProgress, 0.5);
    EXPECT_FALSE(model.isDownloaded());
    EXPECT_TRUE(modelFolderContents().isEmpty());
}

TEST_F(WhisperModelTest, DigestsOfEitherKindAreChecked)
{
    struct Case
    {
        const char *name;
        const char *key;
        QByteArray digest;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"SHA-256", "sha256", sha256(m_mdef), true},
        {"wrong SHA-256", "sha256", sha256("other"), false},
        {"SHA-1", "sha1", sha1(m_mdef), true},
        {"wrong SHA-1", "sha1", sha1("other"), false},
    };
    for (const Case &c : cases) {
        m_server.serve("/one/file", LocalHttpServer::Response{m_mdef});
        // The row supplies the name of the digest key, so the entry carries either sha256 or sha1,
        // not both.
        const QJsonObject entry{{"id", "one-file"}, {"engine", "whisper"}, {"modelFile", "model.bin"},
                                {"files", QJsonArray{QJsonObject{{"path", "model.bin"},
                                                                 {"url", m_server.url("/one/file").toString()},
                                                                 {"size", double(m_mdef.size())},
                                                                 {c.key, QString::fromLatin1(c.digest)}}}}};
        WhisperModelCatalog::setShared(std::make_shared<const WhisperModelCatalog>(WhisperModelCatalog::fromJson(
            QJsonDocument(QJsonObject{{"models", QJsonArray{builtInEntry(), entry}}}).toJson(), m_models.path())));
        const WhisperModel model(QStringLiteral("one-file"));
        const QString algorithm = QString::fromLatin1(c.key) == QLatin1String("sha1") ? QStringLiteral("SHA-1")
                                                                                      : QStringLiteral("SHA-256");
        // Checked before downloading, so that a digest taken for the wrong kind is not mistaken
        // for a failed comparison.
        ASSERT_EQ(WhisperModelCatalog::shared()->entry(QStringLiteral("one-file"))->files.first().digestName(), algorithm);
        try {
            orvella::test::awaitTask(model.download({}));
            EXPECT_TRUE(c.accepted) << c.name << ": a wrong digest was accepted";
            EXPECT_TRUE(model.isDownloaded()) << c.name;
        } catch (const ModelDownloadError &error) {
            EXPECT_FALSE(c.accepted) << c.name << ": " << error.localizedDescription().toStdString();
            // The algorithm in the message shows that the failure came from comparing digests and
            // not from the transfer.
            EXPECT_TRUE(error.localizedDescription().contains(algorithm + QStringLiteral(" checksum"))) << c.name;
            EXPECT_TRUE(modelFolderContents().isEmpty()) << c.name;
        }
        // An accepted model has to go before the next row. A model that is present is not fetched
        // again, so the wrong digest that follows would otherwise not be compared at all.
        if (model.isDownloaded())
            model.deleteModel();
    }
}

TEST_F(WhisperModelTest, ABrokenOffDownloadIsResumedWithARangeRequest)
{
    struct Case
    {
        const char *name;
        LocalHttpServer::Response response;
        bool succeeds;
        int fewestRequests;
        int mostRequests; // the network layer may itself send a request again once
        const char *secondRange; // the Range header of the second request
    };
    // The first answer breaks off after 150000 of the 300000 bytes and the following one is
    // complete, so a resumed download takes two requests.
    LocalHttpServer::Response resumable{{}, 200, 20000, 1, 150000};
    resumable.failingResponses = 1;
    resumable.acceptsRanges = true;
    // Copied after both settings are made, so this answer differs from the one above only in
    // whether ranges are honoured.
    LocalHttpServer::Response ignoresRanges = resumable;
    ignoresRanges.acceptsRanges = false;
    // Nothing arrives before the break, so there is nothing to resume from; the download has to
    // give up after a few tries instead of asking forever.
    LocalHttpServer::Response alwaysBreaks{{}, 200, 20000, 1, 0};
    alwaysBreaks.acceptsRanges = true;
    const std::vector<Case> cases = {
        {"the server resumes", resumable, true, 2, 2, "bytes=150000-"},
        {"the server sends the whole file again", ignoresRanges, true, 2, 2, "bytes=150000-"},
        // Attempts that bring nothing new end the download after a few.
        {"every answer breaks off at once", alwaysBreaks, false, 3, 6, nullptr},
    };
    for (const Case &c : cases) {
        // A separate server for each row starts the request count and the list of received
        // requests from zero.
        LocalHttpServer server;
        ASSERT_TRUE(server.start());
        LocalHttpServer::Response response = c.response;
        response.body = m_mdef;
        server.serve("/model", response);
        const QJsonObject entry{{"id", "resumable"}, {"engine", "whisper"}, {"modelFile", "model.bin"},
                                {"files", QJsonArray{fileEntry("model.bin", server.url("/model"), m_mdef)}}};
        WhisperModelCatalog::setShared(std::make_shared<const WhisperModelCatalog>(WhisperModelCatalog::fromJson(
            QJsonDocument(QJsonObject{{"models", QJsonArray{builtInEntry(), entry}}}).toJson(), m_models.path())));
        const WhisperModel model(QStringLiteral("resumable"));
        std::vector<double> progress;
        std::string failure;
        try {
            orvella::test::awaitTask(model.download([&](double p) { progress.push_back(p); }));
            EXPECT_TRUE(c.succeeds) << c.name;
        } catch (const ModelDownloadError &error) {
            failure = error.localizedDescription().toStdString();
            EXPECT_FALSE(c.succeeds) << c.name << ": " << failure;
        }
        EXPECT_GE(server.requestCount("/model"), c.fewestRequests) << c.name << ": " << failure;
        EXPECT_LE(server.requestCount("/model"), c.mostRequests) << c.name << ": " << failure;
        if (c.secondRange) {
            ASSERT_GE(server.received().size(), 2) << c.name;
            EXPECT_EQ(server.received().at(0).headers.value("range"), QByteArray()) << c.name;
            // Bytes 0 to 149999 have arrived, so the open range starts at 150000. The first
            // request, made with nothing to resume, must carry no Range header.
            EXPECT_EQ(server.received().at(1).headers.value("range"), QByteArray(c.secondRange)) << c.name;
        }
        EXPECT_EQ(model.isDownloaded(), c.succeeds) << c.name;
        if (c.succeeds) {
            QFile file(model.engineFiles().modelFile);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            // When the server ignores the range and sends all 300000 bytes, adding them to the
            // 150000 already received would give 450000; comparing the whole content rules that
            // out.
            EXPECT_EQ(file.readAll(), m_mdef) << c.name;
            EXPECT_DOUBLE_EQ(progress.back(), 1.0) << c.name;
            // The rows share one identifier, so a model left in place would keep the next row from
            // downloading. The folder check below also expects it to be gone.
            model.deleteModel();
        }
        EXPECT_TRUE(modelFolderContents().isEmpty()) << c.name;
    }
}

TEST_F(WhisperModelTest, AModelInUseIsNotDeleted)
{
    install({});
    const WhisperModel model(QStringLiteral("small-en"));
    orvella::test::awaitTask(model.download({}));
    {
        // Two marks are held at once, and both end with the block. The returned objects have to be
        // kept in variables: the mark lasts as long as they live, so a dropped return value would
        // protect nothing.
        const auto recording = model.markInUse();
        const auto import = model.markInUse();
        EXPECT_TRUE(model.isInUse());
        EXPECT_THROW(model.deleteModel(), ModelDownloadError);
        EXPECT_TRUE(model.isDownloaded());
    }
    EXPECT_FALSE(model.isInUse());
    model.deleteModel();
    EXPECT_FALSE(model.isDownloaded());
}

TEST_F(WhisperModelTest, ShippedCatalogHoldsTheBuiltInModelThenSixWhisperFiles)
{
    // The shipped entries are combined with this test's empty folder, so the six downloadable
    // models must be reported as absent.
    WhisperModelCatalog::setShared(std::make_shared<const WhisperModelCatalog>(
        WhisperModelCatalog::builtIn(m_models.path())));
    const QList<WhisperModel> models = WhisperModel::allCases();
    ASSERT_EQ(models.size(), 7);
    EXPECT_TRUE(models.first().isBuiltIn());
    EXPECT_EQ(models.first().engine(), SpeechEngineKind::pocketSphinx);
    EXPECT_TRUE(models.first().isAvailableForUse());

    struct Position { const char *id; int sizeMB; const char *file; qint64 bytes; bool englishOnly; };
    // Order, sizes and file names are all pinned. The megabyte figure stands apart from the byte
    // count, as in 153 beside 147951465 bytes, so a changed entry needs both looked at.
    const std::vector<Position> positions = {
        {"whisper-tiny", 77, "ggml-tiny.bin", 77691713, false},
        {"whisper-base", 153, "ggml-base.bin", 147951465, false},
        {"whisper-small", 486, "ggml-small.bin", 487601967, false},
        {"whisper-small-en", 487, "ggml-small.en.bin", 487614201, true},
        {"whisper-large-v3-turbo-q5", 627, "ggml-large-v3-turbo-q5_0.bin", 574041195, false},
        {"whisper-large-v3-turbo", 1620, "ggml-large-v3-turbo.bin", 1624555275, false},
    };
    for (size_t i = 0; i < positions.size(); ++i) {
        const Position &p = positions[i];
        // Position 0 holds the built-in model, so row i is compared with model i + 1.
        const WhisperModel &model = models.at(qsizetype(i) + 1);
        const WhisperModelEntry *entry = WhisperModelCatalog::shared()->entry(model.identifier());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(model.identifier(), QLatin1String(p.id));
        EXPECT_EQ(model.approximateSizeMB(), p.sizeMB) << p.id;
        EXPECT_EQ(model.engine(), SpeechEngineKind::whisper) << p.id;
        EXPECT_EQ(entry->isEnglishOnly(), p.englishOnly) << p.id;
        ASSERT_EQ(entry->files.size(), 1) << p.id;
        EXPECT_EQ(entry->files.first().path, QLatin1String(p.file)) << p.id;
        EXPECT_EQ(entry->files.first().size, p.bytes) << p.id;
        EXPECT_EQ(entry->files.first().digestName(), QStringLiteral("SHA-256")) << p.id;
        EXPECT_EQ(entry->files.first().url.scheme(), QStringLiteral("https")) << p.id;
        // The address must end in the local file name, so an entry pointing at another model's
        // file is noticed.
        EXPECT_TRUE(entry->files.first().url.path().endsWith(QLatin1String(p.file))) << p.id;
        EXPECT_FALSE(model.isDownloaded()) << p.id;
        EXPECT_FALSE(model.isAvailableForUse()) << p.id;
    }
}

TEST_F(WhisperModelTest, LanguageAndMemoryChooseTheOfferedAndTheRecommendedModels)
{
    WhisperModelCatalog::setShared(std::make_shared<const WhisperModelCatalog>(
        WhisperModelCatalog::builtIn(m_models.path())));
    auto ids = [](const QList<WhisperModel> &models) {
        QStringList list;
        for (const auto &model : models)
            list << model.identifier();
        return list;
    };
    // These lists fix the order as well as the content. For automatic choice the built-in model
    // comes last; for English it follows the English-only model and stands ahead of the
    // multilingual ones.
    const QStringList multilingual = {"whisper-tiny", "whisper-base", "whisper-small", "whisper-large-v3-turbo-q5",
                                      "whisper-large-v3-turbo"};
    const QStringList automatic = multilingual + QStringList{"pocketsphinx-en-us"};
    const QStringList english = QStringList{"whisper-small-en", "pocketsphinx-en-us"} + multilingual;
    struct Case
    {
        const char *language;
        int ramGB;
        QStringList offered;
        const char *recommended;
    };
    // In the auto rows the recommendation grows with 1, 2, 4, 8, 16 and 64 GB, and an empty
    // language behaves like auto. English gets the English-only small model at 8 and 12 GB but a
    // multilingual one at 4 and 16 GB. German with 1 GB is recommended the built-in model although
    // the list offered for German does not contain it.
    const std::vector<Case> cases = {
        {"auto", 1, automatic, "pocketsphinx-en-us"},
        {"auto", 2, automatic, "whisper-tiny"},
        {"auto", 4, automatic, "whisper-base"},
        {"auto", 8, automatic, "whisper-small"},
        {"auto", 16, automatic, "whisper-large-v3-turbo-q5"},
        {"auto", 64, automatic, "whisper-large-v3-turbo"},
        {"", 8, automatic, "whisper-small"},
        {"en", 1, english, "pocketsphinx-en-us"},
        {"en", 4, english, "whisper-base"},
        {"en", 8, english, "whisper-small-en"},
        {"en", 12, english, "whisper-small-en"},
        {"en", 16, english, "whisper-large-v3-turbo-q5"},
        {"de", 8, multilingual, "whisper-small"},
        {"de", 1, multilingual, "pocketsphinx-en-us"},
    };
    for (const Case &c : cases) {
        const QString language = QString::fromLatin1(c.language);
        // Memory plays no part in what is offered, only in what is recommended.
        EXPECT_EQ(ids(WhisperModel::filtered(language)), c.offered) << c.language << " " << c.ramGB;
        EXPECT_EQ(WhisperModel::recommended(QStringLiteral("x86_64"), c.ramGB, language).identifier(),
                  QString::fromLatin1(c.recommended))
            << c.language << " " << c.ramGB << " GB";
    }
}

TEST_F(WhisperModelTest, PruningRemovesLeftoversAndUnlistedFoldersAndKeepsTheRest)
{
    install({});
    orvella::test::awaitTask(WhisperModel(QStringLiteral("small-en")).download({}));
    QDir root(m_models.path());
    // The inner folder makes the leftover non-empty, so a delete that handles only empty folders
    // would fail here.
    root.mkpath(QStringLiteral("small-en.partial-1234/am"));
    root.mkpath(QStringLiteral("retired-model"));
    // A plain file is neither a leftover download nor a model folder, and pruning has to leave it
    // alone.
    QFile stray(root.filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.close();
    WhisperModel::pruneOldModels();
    // QDir sorts by name unless told otherwise, so the two remaining entries can be compared in a
    // fixed order.
    EXPECT_EQ(modelFolderContents(), (QStringList{"notes.txt", "small-en"}));
    EXPECT_TRUE(WhisperModel(QStringLiteral("small-en")).isAvailableForUse());
}
