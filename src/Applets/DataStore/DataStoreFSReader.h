// One pass over the objects of a data-store token.
#pragma once

#include "Applets/AppletFSReader.h"
#include "Applets/DataStore/DataStoreFs.h"

namespace vk::DataStore {

class FSReader : public AppletFSReader
{
public:
    FSReader(Apdu& apdu, Fs& fs) : AppletFSReader(apdu), m_Fs(fs) {}

    void Refresh() override { m_Fs.Refresh(true); }
    bool IsObjectValid(const ObjectPtr& object) override { return m_Fs.IsObjectValid(object); }
    void ReadNewObjects(const ObjectIdSet& known, const ObjectSink& add) override { m_Fs.ReadNewObjects(known, add); }

private:
    Fs& m_Fs;
};

} // namespace vk::DataStore
