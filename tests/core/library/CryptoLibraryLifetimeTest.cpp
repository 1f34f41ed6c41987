#include "core/library/CryptoLibraryLifetime.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace orvella;

// Each case is a fresh process (the library's first initialisation decides for the whole
// process): the probe uses libcrypto as told, registers an exit handler of its own with the
// library, and exits. The handler runs only if the library tears itself down at exit.
TEST(CryptoLibraryLifetimeTest, TheLibraryIsKeptUntilExitWhenOursIsItsFirstUse)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case
    {
        const char *mode;
        bool tornDown;
    };
    const Case cases[] = {
        // Without us the library registers its teardown: the probe can tell.
        {"plain", true},
        {"kept", false},
        // The encrypted library index loads the database library, which keeps its libcrypto.
        {"library", false},
        // Qt's secure connections initialise it with the teardown unless we came first, which
        // is why every secure request keeps it beforehand.
        {"secure-connection", true},
        {"kept-secure-connection", false},
    };
    for (const Case &c : cases) {
        QProcess probe;
        QStringList arguments{QString::fromLatin1(c.mode)};
        if (QByteArray(c.mode) == "library")
            arguments << folder.filePath(QStringLiteral("Library"));
        probe.start(QCoreApplication::applicationDirPath() + QStringLiteral("/orvella-crypto-exit-probe"), arguments);
        ASSERT_TRUE(probe.waitForFinished(60000)) << c.mode;
        const QByteArray output = probe.readAllStandardOutput();
        ASSERT_EQ(probe.exitStatus(), QProcess::NormalExit) << c.mode << ": " << probe.readAllStandardError().toStdString();
        ASSERT_EQ(probe.exitCode(), 0) << c.mode << ": " << probe.readAllStandardError().toStdString();
        ASSERT_TRUE(output.startsWith("ready\n")) << c.mode << ": " << output.toStdString();
        EXPECT_EQ(output.contains("torn down"), c.tornDown) << c.mode << ": " << output.toStdString();
    }
}

TEST(CryptoLibraryLifetimeTest, OnlyALibraryThatDependsOnLibcryptoHasOneToKeep)
{
    void *database = ::dlopen("libsqlcipher.so.0", RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(database, nullptr) << ::dlerror();
    EXPECT_TRUE(core::keepCryptoLibraryUntilExit(database));
    ::dlclose(database);

    // Plain SQLite encrypts nothing and depends on no libcrypto; the search stays within its own
    // dependencies even though this process has one loaded.
    void *plain = ::dlopen("libsqlite3.so.0", RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(plain, nullptr) << ::dlerror();
    EXPECT_FALSE(core::keepCryptoLibraryUntilExit(plain));
    ::dlclose(plain);

    EXPECT_FALSE(core::keepCryptoLibraryUntilExit(nullptr));
    EXPECT_TRUE(core::keepCryptoLibraryUntilExit());
}
