// The short names of the TLS exports, which differ from the vkPKCS11xSsl names only in being traced.
#include "PKCS11.h"

using namespace vk;
using namespace vk::trace;

CK_RV TLSEstablishConnectionBegin(void** context, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                                  CK_OBJECT_HANDLE privateKey, CK_BYTE_PTR data, CK_ULONG dataLength,
                                  CK_BYTE_PTR dataOut, CK_ULONG_PTR dataOutLength, CK_BBOOL serverMode)
{
    return Traced(
        __func__, BySession(session),
        [&] {
            return API::TLSEstablishConnectionBegin(context, session, certificate, privateKey, data, dataLength,
                                                    dataOut, dataOutLength, serverMode);
        },
        {FormatULong("session", session), "certificate", "privateKey", "data", FormatULong("dataLength", dataLength)},
        {"dataOut", FormatCapacity("dataOutLength", dataOutLength)});
}

CK_RV TLSEstablishConnectionContinue(void* context, CK_BYTE_PTR dataIn, CK_ULONG dataInLength, CK_BYTE_PTR dataOut,
                                     CK_ULONG_PTR dataOutLength, CK_BBOOL serverMode)
{
    return Traced(__func__, {},
                  [&] {
                      return API::TLSEstablishConnectionContinue(context, dataIn, dataInLength, dataOut, dataOutLength,
                                                                 serverMode);
                  },
                  {"context", "dataIn", FormatULong("dataInLength", dataInLength), "serverMode"},
                  {"dataOut", FormatCapacity("dataOutLength", dataOutLength)});
}

CK_RV TLSEncodeData(void* context, CK_BYTE_PTR dataIn, CK_ULONG dataInLength, CK_BYTE_PTR dataOut,
                    CK_ULONG_PTR dataOutLength)
{
    return Traced(__func__, {},
                  [&] { return API::TLSEncodeData(context, dataIn, dataInLength, dataOut, dataOutLength); },
                  {"context", "dataIn", FormatULong("dataInLength", dataInLength)},
                  {"dataOut", FormatCapacity("dataOutLength", dataOutLength)});
}

CK_RV TLSDecodeData(void* context, CK_BYTE_PTR dataIn, CK_ULONG dataInLength, CK_BYTE_PTR dataOut,
                    CK_ULONG_PTR dataOutLength)
{
    return Traced(__func__, {},
                  [&] { return API::TLSDecodeData(context, dataIn, dataInLength, dataOut, dataOutLength); },
                  {"context", "dataIn", FormatULong("dataInLength", dataInLength)},
                  {"dataOut", FormatCapacity("dataOutLength", dataOutLength)});
}

CK_RV TLSGetPeerCertificate(void* context, CK_BYTE_PTR certificate, CK_ULONG_PTR certificateLength)
{
    return Traced(__func__, {}, [&] { return API::TLSGetPeerCertificate(context, certificate, certificateLength); },
                  {"context "}, {"certificate", FormatCapacity("certificateLength", certificateLength)});
}

CK_RV TLSGetPeerPublicKeyValue(void* context, CK_BYTE_PTR publicKeyValue, CK_ULONG_PTR publicKeyValueLength)
{
    return Traced(__func__, {},
                  [&] { return API::TLSGetPeerPublicKeyValue(context, publicKeyValue, publicKeyValueLength); },
                  {"context "}, {"publicKeyValue", FormatCapacity("publicKeyValueLength", publicKeyValueLength)});
}

CK_RV TLSCloseConnection(void* context)
{
    return Traced(__func__, {}, [&] { return API::TLSCloseConnection(context); }, {"context"});
}
