#pragma once

#include "core/keys/MasterKeyStore.h"

#include "support/AwaitTask.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QUuid>

#include <memory>

namespace orvella::test {

inline QByteArray randomMasterKey()
{
    QByteArray key(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(key.data()), 8);
    return key;
}

// Each test gets its own service name in the test session's keyring and removes its entry.
class MasterKeyStoreFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        service = QStringLiteral("com.orvella.app.qa.test.%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
        store = std::make_unique<core::MasterKeyStore>(service);
    }
    void TearDown() override { awaitTask(store->deleteMasterKey()); }

    QString service;
    std::unique_ptr<core::MasterKeyStore> store;
};

} // namespace orvella::test
