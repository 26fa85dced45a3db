// The fixture for the data-store driver, and the commands that its tests count or disturb.
#pragma once

#include "Support/LogCapture.h"
#include "Support/ModuleTest.h"
#include "sim/DataStore/DataStoreApplet.h"

namespace vk::test {

constexpr ByteView kAuthenticate = "80 10 10"_hex;
constexpr ByteView kCreateBuffer = "80 20 10"_hex;
constexpr ByteView kDeleteFile = "80 20 20"_hex;
constexpr ByteView kReadFile = "80 20 30"_hex;
constexpr ByteView kWriteBuffer = "80 20 40"_hex;
constexpr ByteView kCommit = "80 20 50"_hex;
constexpr ByteView kListFiles = "80 20 60"_hex;

using Files = decltype(sim::DataStoreApplet::files);
using Texts = std::vector<std::string>;

inline Template DataObject(std::string_view label, ByteView value = "01 02 03"_hex, bool isPrivate = false)
{
    return {{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_PRIVATE, isPrivate}, {CKA_LABEL, label}, {CKA_VALUE, value}};
}

// Starts with a ready card in slot 0 and a read-write session on it. Nobody is logged in.
class StoreTest : public ModuleTest
{
public:
    explicit StoreTest(sim::Protocol protocol = sim::Protocol::T1) : sharedCard(sim::MakeCard("store", protocol))
    {
        sim::ApplySettings("store");
        Insert(sharedCard);
        Initialize();
        session.emplace();
    }

    // Leaves the user logged in to a module that remembers nothing.
    void Reopen()
    {
        session.reset();
        Restart();
        session = Session::AsUser();
    }

    // Of all objects that a search finds, sorted.
    Texts Labels() const
    {
        Texts labels;
        for (const CK_OBJECT_HANDLE object : session->Find())
            labels.push_back(session->GetText(object, CKA_LABEL));
        std::ranges::sort(labels);
        return labels;
    }

    size_t CountWrites() const
    {
        return card.CountCommands(kCreateBuffer) + card.CountCommands(kWriteBuffer) + card.CountCommands(kCommit) +
               card.CountCommands(kDeleteFile);
    }

    sim::Bytes& Directory() { return applet.files.at(sim::store::kDirectoryIndex).data; }
    Bytes DirectoryGroup(size_t index) { return ToBytes(ByteView(Directory()).subspan(4 * index, 4)); }
    void SetDirectoryGroup(size_t index, ByteView group)
    {
        std::ranges::copy(group, std::span(Directory()).subspan(4 * index).begin());
    }

    const std::shared_ptr<sim::Card> sharedCard;
    sim::Card& card = *sharedCard;
    sim::DataStoreApplet& applet = card.Get<sim::DataStoreApplet>();
    Token token;
    std::optional<Session> session;
};

// The same with the user logged in.
class StoreUserTest : public StoreTest
{
public:
    explicit StoreUserTest(sim::Protocol protocol = sim::Protocol::T1) : StoreTest(protocol) { session->Login(); }
};

} // namespace vk::test
