// The keyring's jobs in the program (QtKeychain) and through the keyring helper, against the
// test session's keyring: each finds what the other wrote, and a helper that fails answers an
// error with its reason.
#include "core/keys/KeychainJob.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <qt6keychain/keychain.h>

#include <cstring>
#include <optional>

using namespace orvella::core;

namespace {

using Start = QObject *(*)(const QString &, KeychainJobKind, const QString &, const QByteArray &, QObject *,
                            std::function<void(KeychainJobOutcome)>);

QObject *throughTheHelper(const QString &service, KeychainJobKind kind, const QString &key, const QByteArray &data,
                          QObject *parent, std::function<void(KeychainJobOutcome)> done)
{
    return startKeychainJobThrough(keychainHelperPath(), service, kind, key, data, parent, std::move(done));
}

KeychainJobOutcome run(Start start, const QString &service, KeychainJobKind kind, const QString &key, const QByteArray &data = {})
{
    std::optional<KeychainJobOutcome> outcome;
    QEventLoop loop;
    start(service, kind, key, data, nullptr, [&](KeychainJobOutcome result) {
        outcome = std::move(result);
        loop.quit();
    });
    if (!outcome)
        loop.exec();
    return *outcome;
}

} // namespace

TEST(KeychainJobTest, WhatOneSideWritesTheOtherReadsAndRemoves)
{
    ASSERT_TRUE(QFile::exists(keychainHelperPath())) << "the helper is built beside the tests";
    struct Case
    {
        const char *name;
        Start writer;
        Start reader;
    };
    const Case cases[] = {
        {"written in the program, read through the helper", &startKeychainJobHere, &throughTheHelper},
        {"written through the helper, read in the program", &throughTheHelper, &startKeychainJobHere},
        {"through the helper both ways", &throughTheHelper, &throughTheHelper},
    };
    // Every byte value, a zero among them, and more than a pipe's first read.
    QByteArray item;
    for (int i = 0; i < 70000; ++i)
        item.append(char(i * 7 % 256));
    for (const Case &c : cases) {
        const QString service = QStringLiteral("com.orvella.app.qa.test.%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
        const QString key = QStringLiteral("item ü %1").arg(c.name);
        KeychainJobOutcome outcome = run(c.reader, service, KeychainJobKind::read, key);
        EXPECT_EQ(outcome.error, QKeychain::EntryNotFound) << c.name << ": " << outcome.errorString.toStdString();

        outcome = run(c.writer, service, KeychainJobKind::write, key, item);
        ASSERT_EQ(outcome.error, QKeychain::NoError) << c.name << ": " << outcome.errorString.toStdString();
        outcome = run(c.reader, service, KeychainJobKind::read, key);
        ASSERT_EQ(outcome.error, QKeychain::NoError) << c.name << ": " << outcome.errorString.toStdString();
        EXPECT_EQ(outcome.data, item) << c.name;
        // Another service's item of the same key is not this one.
        EXPECT_EQ(run(c.reader, service + QStringLiteral(".other"), KeychainJobKind::read, key).error, QKeychain::EntryNotFound)
            << c.name;

        outcome = run(c.reader, service, KeychainJobKind::remove, key);
        EXPECT_EQ(outcome.error, QKeychain::NoError) << c.name << ": " << outcome.errorString.toStdString();
        EXPECT_EQ(run(c.writer, service, KeychainJobKind::read, key).error, QKeychain::EntryNotFound) << c.name;
    }
}

TEST(KeychainJobTest, AHelperThatFailsAnswersAnErrorWithItsReason)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto script = [&](const char *name, const QByteArray &body) {
        const QString path = folder.filePath(QLatin1String(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\ncat >/dev/null\n" + body + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    };
    struct Case
    {
        const char *name;
        QString path;
        int error;
        QString reason; // part of the error's text
    };
    const Case cases[] = {
        {"missing", folder.filePath(QStringLiteral("absent")), QKeychain::OtherError, QStringLiteral("could not be started")},
        {"crashes", script("crashes", "printf secret; kill -SEGV $$"), QKeychain::OtherError, QStringLiteral("crashed")},
        {"no error code", script("unknown", "exit 99"), QKeychain::OtherError, QStringLiteral("exit status 99")},
        {"the keyring's refusal", script("refuses", "echo 'Collection is locked' >&2; exit 4"), QKeychain::AccessDenied,
         QStringLiteral("Collection is locked")},
    };
    for (const Case &c : cases) {
        std::optional<KeychainJobOutcome> outcome;
        QEventLoop loop;
        startKeychainJobThrough(c.path, QStringLiteral("com.orvella.app.qa.test.unused"), KeychainJobKind::read,
                                QStringLiteral("key"), {}, nullptr, [&](KeychainJobOutcome result) {
                                    outcome = std::move(result);
                                    loop.quit();
                                });
        if (!outcome)
            loop.exec();
        EXPECT_EQ(outcome->error, c.error) << c.name;
        EXPECT_TRUE(outcome->errorString.contains(c.reason)) << c.name << ": " << outcome->errorString.toStdString();
        EXPECT_TRUE(outcome->data.isEmpty()) << c.name << ": nothing read from a failed helper";
    }
}

// The application ends while a master key read waits for the keyring helper (its event loop
// ends, or it is told to quit while a call waits for the key): before the program ends, the
// helper's process is gone and the read answered as a keyring that cannot be had, so nothing is
// left awaiting the helper (a sanitized build's leak check finds what is).
class KeychainHelperAtApplicationEndTest : public ::testing::TestWithParam<const char *>
{
};

TEST_P(KeychainHelperAtApplicationEndTest, TheHelperEndsAndTheReadIsAnswered)
{
    QProcess child;
    child.start(QCoreApplication::applicationDirPath() + QStringLiteral("/orvella-keyring-at-exit"), {QString::fromLatin1(GetParam())});
    ASSERT_TRUE(child.waitForStarted()) << child.errorString().toStdString();
    // Only a hang lets this wait run out.
    const bool ended = child.waitForFinished(120000);
    if (!ended)
        child.kill();
    ASSERT_TRUE(ended) << "the program hung at exit";
    const std::string errors = child.readAllStandardError().toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(child.exitCode(), 0) << errors;
}

INSTANTIATE_TEST_SUITE_P(End, KeychainHelperAtApplicationEndTest, ::testing::Values("quit", "quit during a blocking read"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(std::strcmp(info.param, "quit") == 0 ? "eventLoopEnds" : "quitDuringABlockingRead");
                         });
