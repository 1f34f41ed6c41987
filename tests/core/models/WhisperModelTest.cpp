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

QJsonObject builtInEntry()
{
    return QJsonObject{{"id", "pocketsphinx-en-us"}, {"displayName", "Built-in"}, {"builtIn", true},
                       {"directory", "@POCKETSPHINX@/en-us"}, {"languages", QJsonArray{"en"}}, {"sizeMB", 37},
                       {"acousticModel", "en-us"}, {"languageModel", "en-us.lm.bin"}, {"dictionary", "cmudict-en-us.dict"}};
}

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
        m_mdef = QByteArray(300000, 'm');
        m_lm = QByteArray(120000, 'l');
        m_dict = QByteArrayLiteral("hello HH AH L OW\n");
    }
    void TearDown() override { WhisperModelCatalog::setShared(nullptr); }

    // A catalog with the built-in model and one downloadable model of three files served by
    // the local server as `responses` says (the dictionary's checksum may be made wrong).
    void install(LocalHttpServer::Response mdefResponse, bool wrongDictionaryChecksum = false,
                 QJsonObject extra = {})
    {
        if (mdefResponse.body.isEmpty())
            mdefResponse.body = m_mdef;
        m_server.serve("/small/mdef", mdefResponse);
        m_server.serve("/small/lm", LocalHttpServer::Response{m_lm});
        m_server.serve("/small/dict", LocalHttpServer::Response{m_dict});
        QJsonObject small{{"id", "small-en"}, {"displayName", "Small English"}, {"languages", QJsonArray{"en", "de"}},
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
        return QDir(m_models.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    QTemporaryDir m_models;
    LocalHttpServer m_server;
    QByteArray m_mdef, m_lm, m_dict;
};

} // namespace

TEST_F(WhisperModelTest, CatalogRefusesUnsafeOrIncompleteEntries)
{
    const QJsonObject good{{"id", "x"}, {"acousticModel", "am"}, {"languageModel", "lm"}, {"dictionary", "d"},
                           {"files", QJsonArray{QJsonObject{{"path", "am/mdef"}, {"url", "https://example.org/m"},
                                                            {"size", 10}, {"sha256", QString(64, 'a')}}}}};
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
    struct Case { const char *name; QJsonArray models; };
    const std::vector<Case> invalid = {
        {"no built-in first", QJsonArray{good}},
        {"path leaving the folder", QJsonArray{builtInEntry(), withFile("path", "../../.bashrc")}},
        {"absolute path", QJsonArray{builtInEntry(), withFile("path", "/etc/passwd")}},
        {"file URL", QJsonArray{builtInEntry(), withFile("url", "file:///etc/passwd")}},
        {"missing checksum", QJsonArray{builtInEntry(), withFile("sha256", "")}},
        {"missing size", QJsonArray{builtInEntry(), withFile("size", QJsonValue())}},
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
    EXPECT_EQ(catalog.entries().at(1).files.first().sha256, QByteArray(64, 'a'));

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
    EXPECT_EQ(progress, std::vector<double>{1.0});
    EXPECT_EQ(m_server.requestCount("/small/mdef"), 0);
    EXPECT_THROW(model.deleteModel(), ModelDownloadError);
    EXPECT_TRUE(model.isAvailableForUse());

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
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double p) { return p > 0.1 && p < 0.9; }));

    EXPECT_TRUE(model.isDownloaded());
    EXPECT_TRUE(model.isAvailableForUse());
    EXPECT_EQ(model.diskUsageBytes(), m_mdef.size() + m_lm.size() + m_dict.size());
    EXPECT_TRUE(model.formattedDiskUsage().has_value());
    QFile dictionary(model.engineFiles().dictionary);
    ASSERT_TRUE(dictionary.open(QIODevice::ReadOnly));
    EXPECT_EQ(dictionary.readAll(), m_dict);
    EXPECT_EQ(modelFolderContents(), QStringList{"small-en"});

    // Already present: a second download fetches nothing.
    orvella::test::awaitTask(model.download({}));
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
    const std::vector<Case> cases = {
        {"wrong checksum", {}, true, "checksum"},
        {"connection lost mid-transfer", {{}, 200, 10000, 1, 150000}, false, "failed"},
        {"server error", {{}, 500}, false, "failed"},
        {"more bytes than the catalog says", {m_mdef + QByteArray(5000, 'x'), 200, 20000, 1}, false, "larger"},
    };
    for (const auto &c : cases) {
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
    orvella::TaskHandle handle;
    double lastProgress = 0;
    auto task = model.download(
        [&](double p) {
            lastProgress = p;
            if (p > 0.05)
                handle.cancel();
        },
        handle.token());
    EXPECT_THROW(orvella::test::awaitTask(std::move(task)), orvella::CancellationError);
    EXPECT_LT(lastProgress, 0.5);
    EXPECT_FALSE(model.isDownloaded());
    EXPECT_TRUE(modelFolderContents().isEmpty());
}

TEST_F(WhisperModelTest, FilteringRecommendingAndPruning)
{
    const QJsonObject large{{"id", "large-multi"}, {"displayName", "Large"}, {"minimumMemoryGB", 16}, {"recommended", true},
                            {"acousticModel", "am"}, {"languageModel", "lm"}, {"dictionary", "d"},
                            {"files", QJsonArray{fileEntry("am/x", m_server.url("/x"), "x")}}};
    install({}, false, large);
    auto ids = [](const QList<WhisperModel> &models) {
        QStringList list;
        for (const auto &model : models)
            list << model.identifier();
        return list;
    };
    struct FilterCase { const char *language; QStringList expected; };
    for (const auto &c : {FilterCase{"auto", {"pocketsphinx-en-us", "small-en", "large-multi"}},
                          FilterCase{"", {"pocketsphinx-en-us", "small-en", "large-multi"}},
                          FilterCase{"en", {"pocketsphinx-en-us", "small-en", "large-multi"}},
                          FilterCase{"de", {"small-en", "large-multi"}},
                          FilterCase{"sv", {"large-multi"}}})
        EXPECT_EQ(ids(WhisperModel::filtered(QString::fromLatin1(c.language))), c.expected) << c.language;

    struct RecommendCase { int ram; const char *language; const char *expected; };
    for (const auto &c : {RecommendCase{32, "auto", "large-multi"}, RecommendCase{8, "auto", "pocketsphinx-en-us"},
                          RecommendCase{8, "de", "small-en"}, RecommendCase{8, "sv", "pocketsphinx-en-us"}})
        EXPECT_EQ(WhisperModel::recommended(QStringLiteral("cpu"), c.ram, QString::fromLatin1(c.language)).identifier(),
                  QString::fromLatin1(c.expected))
            << c.ram << " " << c.language;

    orvella::test::awaitTask(WhisperModel(QStringLiteral("small-en")).download({}));
    QDir root(m_models.path());
    root.mkpath(QStringLiteral("small-en.partial-1234/am"));
    root.mkpath(QStringLiteral("retired-model"));
    WhisperModel::pruneOldModels();
    EXPECT_EQ(modelFolderContents(), QStringList{"small-en"});
    EXPECT_TRUE(WhisperModel(QStringLiteral("small-en")).isAvailableForUse());
}
