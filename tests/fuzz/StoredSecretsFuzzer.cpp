// What the program keeps about its secrets: the agent token store's keyring item, the agent
// setup's list of credential profiles and one profile's item (with its token), and the
// library's key envelope. The input's first byte picks the format; the rest is the item.
// Checked:
// - a damaged item is refused with the reader's own error (or none read), never with anything
//   else;
// - what the token store keeps has the hash key and token hashes of the length it compares;
//   every listed profile names a known agent, a client and an identifier;
// - what is read is written again in a form that reads back to the same value and writes the
//   same bytes again;
// - an envelope that the library's master key opens is opened by no other key.
#include "FuzzSupport.h"

#include "core/keys/KeyErrors.h"
#include "core/keys/LibraryKeyEnvelope.h"
#include "core/mcp/MCPManagedCredentialItems.h"
#include "core/mcp/MCPTokenRecords.h"

#include <cstdio>
#include <cstdlib>

namespace {

using namespace orvella::core;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "stored secrets: %s\n", what);
    std::abort();
}

void tokenRecords(const QByteArray &item)
{
    std::optional<MCPTokenRecords> first;
    try {
        first = MCPTokenRecords::decode(item);
    } catch (const MCPTokenStoreError &) {
        return;
    } catch (...) {
        fail("the token store's item was refused with an error that is not the store's own");
    }
    if (first->hashKey.size() != MCPTokenRecords::kHashKeyBytes)
        fail("the token store kept a hash key of another length");
    for (const MCPTokenRecords::Record &record : first->records)
        if (record.clientID.isEmpty() || record.tokenHash.size() != MCPTokenRecords::kHashBytes)
            fail("the token store kept a client without identifier or with a token hash of another length");
    const QByteArray written = first->encode();
    std::optional<MCPTokenRecords> second;
    try {
        second = MCPTokenRecords::decode(written);
    } catch (...) {
        fail("the token store's item, written again, is refused");
    }
    if (second->ignoredRecords != 0 || second->hashKey != first->hashKey || second->records != first->records)
        fail("the token store's item, written again, reads back as something else");
    if (second->encode() != written)
        fail("the token store's item is written with other bytes");
}

void profileList(const QByteArray &item)
{
    QList<MCPManagedCredentialProfile> first;
    try {
        first = MCPManagedCredentialItems::decodeProfileList(item);
    } catch (const MCPManagedCredentialError &) {
        return;
    } catch (...) {
        fail("the profile list was refused with an error that is not the store's own");
    }
    for (const MCPManagedCredentialProfile &profile : first)
        if (profile.id.isNull() || profile.clientID.isEmpty() || !MCPManagedCredentialItems::isKnownClient(profile.client))
            fail("a listed profile lacks its identifier, its client or a known agent");
    const QByteArray written = MCPManagedCredentialItems::encodeProfileList(first);
    QList<MCPManagedCredentialProfile> second;
    try {
        second = MCPManagedCredentialItems::decodeProfileList(written);
    } catch (...) {
        fail("the profile list, written again, is refused");
    }
    if (second != first)
        fail("the profile list, written again, reads back as something else");
    if (MCPManagedCredentialItems::encodeProfileList(second) != written)
        fail("the profile list is written with other bytes");
}

void credentialItem(const QByteArray &item)
{
    std::optional<MCPManagedCredential> first;
    try {
        first = MCPManagedCredentialItems::decodeCredential(item);
    } catch (...) {
        fail("a profile's item threw instead of being refused");
    }
    if (!first)
        return;
    if (first->token.isEmpty() || first->profile.id.isNull() || !MCPManagedCredentialItems::isKnownClient(first->profile.client))
        fail("a profile's item was read without its token, identifier or a known agent");
    const QByteArray written = MCPManagedCredentialItems::encodeCredential(*first);
    const std::optional<MCPManagedCredential> second = MCPManagedCredentialItems::decodeCredential(written);
    if (second != first)
        fail("a profile's item, written again, reads back as something else");
    if (MCPManagedCredentialItems::encodeCredential(*second) != written)
        fail("a profile's item is written with other bytes");
}

void keyEnvelope(const QByteArray &content)
{
    bool opens = false;
    try {
        opens = LibraryKeyEnvelope::opensContent(content, orvella::fuzz::masterKey());
    } catch (const KeyEnvelopeError &error) {
        if (error.errorCase() != KeyEnvelopeError::Case::unreadable)
            fail("a damaged envelope was refused as something other than unreadable");
        return;
    } catch (...) {
        fail("a damaged envelope was refused with an error that is not the envelope's own");
    }
    if (opens && LibraryKeyEnvelope::opensContent(content, orvella::fuzz::dataKey()))
        fail("an envelope opened by the master key is opened by another key too");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray item(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    switch (data[0] % 4) {
    case 0:
        tokenRecords(item);
        break;
    case 1:
        profileList(item);
        break;
    case 2:
        credentialItem(item);
        break;
    default:
        keyEnvelope(item);
        break;
    }
    return 0;
}
