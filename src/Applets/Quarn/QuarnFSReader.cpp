#include "Applets/Quarn/QuarnFSReader.h"

#include "Applets/Quarn/TokenObjectFactory.h"
#include "Applets/Quarn/WellKnownPaths.h"
#include "Tools/Error.h"

namespace vk {

QuarnFSReader::QuarnFSReader(QuarnAPDU& apdu, const LoginState& loginState, const std::function<void()>& select,
                             const std::function<void()>& recoverAuthentication)
    : AppletFSReader(apdu, select), m_APDU(apdu), m_LoginState(loginState)
{
    // Before anything is read: the private objects that are known already need the login as much as new ones.
    Assert(recoverAuthentication, "m_AuthRecoverFunc");
    recoverAuthentication();
}

bool QuarnFSReader::IsObjectValid(const ObjectPtr& object)
{
    return Reload(*CheckedCast<TokenObject>(object));
}

void QuarnFSReader::ReadNewObjects(const ObjectIdSet& known, const ObjectSink& add)
{
    for (const ByteView directory : {WellKnownPaths::kPublicDirectory, WellKnownPaths::kPrivateDirectory}) {
        for (const uint16_t fileId : ListFiles(directory)) {
            if (known.contains(AppletObjectID::MakeChild(directory, fileId)))
                continue;
            const auto object = TokenObjectFactory::CreateFromFile(directory, fileId);
            if (object && Reload(*object))
                add(object);
        }
    }
}

std::set<uint16_t> QuarnFSReader::ListFiles(ByteView directory)
{
    std::set<uint16_t> files;
    RunIfPermitted([&] {
        m_APDU.SelectFileWithPath(directory);
        files = m_APDU.ListFiles(QuarnAPDU::FileType::Elementary);
    });
    return files;
}

bool QuarnFSReader::Reload(TokenObject& object)
{
    bool valid = false;
    RunIfPermitted([&] { valid = object.Reload(m_APDU); });
    return valid;
}

void QuarnFSReader::RunIfPermitted(const std::function<void()>& commands) const
{
    try {
        commands();
    } catch (const Error& error) {
        if (error.Code() != CKR_USER_NOT_LOGGED_IN || m_LoginState.IsUserType(CKU_USER))
            throw;
    }
}

} // namespace vk
