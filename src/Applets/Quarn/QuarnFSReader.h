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
    QuarnFSReader(QuarnAPDU& apdu, const LoginState& loginState, std::function<void()> recoverAuthentication);

    bool IsObjectValid(const ObjectPtr& object) override;
    void ReadNewObjects(const ObjectIdSet& known, const ObjectSink& add) override;

private:
    void RecoverAuthenticationOnce();
    std::set<uint16_t> ListFiles(ByteView directory);
    bool Reload(TokenObject& object);
    // False when the card refuses because the user is not logged in.
    bool RunIfPermitted(const std::function<void()>& commands) const;

    QuarnAPDU& m_APDU;
    const LoginState& m_LoginState;
    std::function<void()> m_AuthRecoverFunc;
    bool m_Recovered = false;
};

} // namespace vk
