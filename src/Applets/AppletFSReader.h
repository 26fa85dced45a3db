// One pass over the objects on a card. It holds a transaction, with the applet selected, for as long as it lives.
#pragma once

#include "Applets/AppletApdu.h"
#include "Applets/AppletObject.h"

namespace vk {

class AppletFSReader
{
public:
    using ObjectSink = std::function<void(const ObjectPtr&)>;

    explicit AppletFSReader(AppletApdu& apdu);
    virtual ~AppletFSReader() = default;

    virtual void Refresh() {}
    // False when the object has left the card or changed there: it loses its handle.
    virtual bool IsObjectValid(const ObjectPtr& object) = 0;
    // Reports every object on the card whose identifier is not known. An object without an identifier may be
    // reported on every pass, and keeps its handle.
    virtual void ReadNewObjects(const ObjectIdSet& known, const ObjectSink& add) = 0;

protected:
    // For a driver that must know whether the applet was selected anew, and so does the selecting itself.
    AppletFSReader(AppletApdu& apdu, const std::function<void()>& select);

private:
    AppletApdu::TransactionGuard m_Transaction;
};

} // namespace vk
