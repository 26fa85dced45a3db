// Checked access to the parameter of a caller's mechanism, and the shape of a mechanism table.
#pragma once

#include "Tools/Bytes.h"
#include "Tools/Error.h"

#include <cstring>
#include <functional>

namespace vk {

// A pointer and length pair from a mechanism or its parameter record.
inline ByteView ParameterBytes(const void* pointer, CK_ULONG length, SourcePosition where = SourcePosition::Current())
{
    Require(pointer || length == 0, CKR_MECHANISM_PARAM_INVALID, where);
    return {static_cast<const uint8_t*>(pointer), length};
}

inline ByteView ParameterBytes(const CK_MECHANISM& mechanism, SourcePosition where = SourcePosition::Current())
{
    return ParameterBytes(mechanism.pParameter, mechanism.ulParameterLen, where);
}

template <class Record>
bool HasParameter(const CK_MECHANISM& mechanism)
{
    return mechanism.pParameter && mechanism.ulParameterLen == sizeof(Record);
}

// A copy of the parameter record: the caller's own need not be aligned.
template <class Record>
Record GetParameter(const CK_MECHANISM& mechanism, SourcePosition where = SourcePosition::Current())
{
    Require(HasParameter<Record>(mechanism), CKR_MECHANISM_PARAM_INVALID, where);
    Record record;
    std::memcpy(&record, mechanism.pParameter, sizeof record);
    return record;
}

// One row of what a driver or a software factory offers.
struct MechanismEntry
{
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
};

using MechanismRegistrar = std::function<void(const MechanismEntry&)>;

} // namespace vk
