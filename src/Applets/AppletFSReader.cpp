#include "Applets/AppletFSReader.h"

namespace vk {

AppletFSReader::AppletFSReader(AppletApdu& apdu) : m_Transaction(apdu)
{
    apdu.Select();
}

} // namespace vk
