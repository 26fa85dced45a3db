// One pass over the objects in the PKI applet's PUBLIC and PRIVATE directories.
#pragma once

#include "Applets/AppletFSReader.h"
#include "Applets/Quarn/QuarnAPDU.h"
#include "LoginState.h"

namespace vk {

class TokenObject;

class QuarnFSReader final : public AppletFSReader
{
public:
    // `recoverAuthentication` gives the card its login again. The command layer and the login state outlive the pass.
    QuarnFSReader(QuarnAPDU& apdu, const LoginState& loginState, const std::function<void()>& select,
                  const std::function<void()>& recoverAuthentication);

    bool IsObjectValid(const ObjectPtr& object) override;
    void ReadNewObjects(const ObjectIdSet& known, const ObjectSink& add) override;

private:
    std::set<uint16_t> ListFiles(ByteView directory);
    bool Reload(TokenObject& object);
    // Unless the user is logged in, a card that asks for a login is no failure.
    void RunIfPermitted(const std::function<void()>& commands) const;

    QuarnAPDU& m_APDU;
    const LoginState& m_LoginState;
};

} // namespace vk
