// Objects as files of the data-store applet, each a run of attribute records. An object's identifier is its file's
// index. Every call needs a transaction with the applet selected, which also guards the state kept here.
#pragma once

#include "Applets/AppletFSReader.h"
#include "Applets/DataStore/DataStoreApdu.h"
#include "Applets/DataStore/DataStoreDirectory.h"
#include "LoginState.h"

namespace vk::DataStore {

class Fs
{
public:
    Fs(Apdu& apdu, const LoginState& loginState) : m_Apdu(apdu), m_LoginState(loginState) {}

    // Reads the directory, and before it the list of files when `force`d or not yet loaded. An empty card gets
    // its folders.
    void Refresh(bool force);
    // The next refresh lists the files again.
    void ForgetFiles() { m_Loaded = false; }

    ObjectPtr CreateObject(const AttributeList& attributes);
    void DestroyObject(const ObjectPtr& object);
    void SetAttributeValue(const ObjectPtr& object, const AttributeList& changes);

    // Both go by the last refresh. A valid object's attributes are read anew.
    bool IsObjectValid(const ObjectPtr& object);
    void ReadNewObjects(const ObjectIdSet& known, const AppletFSReader::ObjectSink& add);

private:
    const FileRecord* FindFile(uint16_t FileRecord::*field, uint16_t value) const;
    void RemoveFile(uint16_t index);

    void CreateSkeleton();
    void CreateFolder(uint16_t id, uint16_t parent);
    void ReadDirectory();
    void WriteDirectory(const Directory& directory);
    uint16_t WriteFile(uint16_t id, ByteView data);

    Bytes ReadFileData(uint16_t index, size_t offset, size_t length);
    void WriteBufferData(size_t offset, ByteView data);

    size_t WriteObjectRecords(const AttributeList& stored);
    AttributeList ReadObjectRecords(const FileRecord& file);
    std::optional<AttributeList> ReadObject(uint16_t index);
    uint16_t CommitObject(FileRecord file, uint16_t objectId, std::optional<uint16_t> formerIndex);

    Apdu& m_Apdu;
    const LoginState& m_LoginState;
    bool m_Loaded = false;
    std::vector<FileRecord> m_Files;
    Directory m_Directory;
};

} // namespace vk::DataStore
