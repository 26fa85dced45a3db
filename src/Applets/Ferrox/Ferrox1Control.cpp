// The vendor control codes of FX1 tokens.
#include "Applets/Ferrox/Ferrox1.h"
#include "Tools/ByteReader.h"
#include "Tools/Functions.h"
#include "Vasco/VascoReader.h"

namespace vk::FX1 {

void Ferrox1::Control(CK_ULONG operation, void* pData, CK_ULONG* pulDataLen)
{
    const VascoReader& reader = GetVascoReader();
    switch (operation) {
    case VK_CTRL_GET_PROPERTIES:
        return CheckPinpadResult(reader.GetProperties(*scComm, pData, pulDataLen));
    case VK_CTRL_YOLM_START:
        return CheckPinpadResult(reader.VascoYolmStart(*scComm));
    case VK_CTRL_YOLM_STOP:
        return CheckPinpadResult(reader.VascoYolmStop(*scComm, pData, pulDataLen));
    case VK_CTRL_YOLM_DISPLAY:
        return CheckPinpadResult(reader.VascoYolmDisplay(*scComm, pData, pulDataLen));
    case VK_CTRL_PERSONALIZE:
        return CheckPinpadResult(reader.Personalize(*scComm));
    case VK_CTRL_ENROLL:
        return CheckPinpadResult(reader.Enroll(*scComm, pData, pulDataLen));
    case VK_CTRL_YOLM_GET_APPLET_SN:
        return CheckPinpadResult(reader.VascoYolmGetAppletSN(*scComm, pData, pulDataLen));
    case VK_CTRL_PIN_VERIFY:
        return VerifyPinOnPinpad();
    case VK_CTRL_PINPAD_INIT_PIN:
        return InitPinOnPinpad(GetInputData<VascoInitPinParams>(pData, pulDataLen));
    case VK_CTRL_INIT_FX1_PRNG:
        return InitPrng();
    case VK_CTRL_DO_TESTS_FX1:
        return DoTests();
    case VK_CTRL_FX1_SIGN_CHEQUE:
        return WriteRecord(pData, MakeSignCheque(GetInputData<SignCheque>(pData, pulDataLen)));
    case VK_CTRL_FX1_GET_COUNTERS:
        // The record is all output, but callers pass it by the rule for input.
        GetInputData<ChequeCounters>(pData, pulDataLen);
        return WriteRecord(pData, GetCounters());
    default:
        Raise(CKR_FUNCTION_NOT_SUPPORTED);
    }
}

// Here and below: the reader hands the PIN to whichever applet is selected.
void Ferrox1::VerifyPinOnPinpad()
{
    ExecuteInTransaction([&] { CheckPinpadResult(GetVascoReader().VerifyPin(*scComm, CKU_USER)); });
}

void Ferrox1::InitPinOnPinpad(const VascoInitPinParams& parameters)
{
    Require(parameters.ulLanguageId <= UINT16_MAX, CKR_ARGUMENTS_BAD);
    const auto language = static_cast<uint16_t>(parameters.ulLanguageId);
    ExecuteCheckedInTransaction(
        [&] { return GetVascoReader().InitPin(*scComm, language, parameters.bConfirm == CK_TRUE); });
}

SignCheque Ferrox1::MakeSignCheque(SignCheque cheque)
{
    Require(cheque.hKey != CK_INVALID_HANDLE, CKR_ARGUMENTS_BAD);
    const ObjectPtr key = GetObjectByHandle(cheque.hKey);
    Require(key->HasAttributeBool(CKA_SIGN, true) && key->HasAttributeLong(CKA_CLASS, CKO_PRIVATE_KEY) &&
                key->HasAttributeLong(CKA_KEY_TYPE, CKK_GOSTR3410),
            CKR_KEY_TYPE_INCONSISTENT);

    const Bytes answer = ExecuteInTransaction([&] { return m_Apdu.SignChequeCmd(key->GetID().GetFileId()); });
    ByteReader reader(answer, CKR_GENERAL_ERROR);
    CopyTo(cheque.Signature, reader.Read(sizeof cheque.Signature));
    CopyTo(cheque.Counter1, reader.Read(sizeof cheque.Counter1));
    CopyTo(cheque.AppletSN, reader.Read(sizeof cheque.AppletSN));
    return cheque;
}

ChequeCounters Ferrox1::GetCounters()
{
    ChequeCounters counters{};
    CopyTo(counters.Counter2, ExecuteInTransaction([&] { return m_Apdu.GetCountersCmd(); }));
    return counters;
}

} // namespace vk::FX1
