// How the module fails: a log line, then the CK_RV travels as an exception up to the guard at the entry point.
#pragma once

#include "Trace/Log.h"

#include <vkPKCS11.h>

#include <exception>
#include <memory>

namespace vk {

class Error : public std::exception
{
public:
    explicit Error(CK_RV code) noexcept : m_Code(code) {}

    CK_RV Code() const noexcept { return m_Code; }
    const char* what() const noexcept override { return "PKCS#11 error"; }

private:
    CK_RV m_Code;
};

// Logs the error line and leaves the throwing to the caller, for a path on which each frame to unwind counts.
[[nodiscard]] Error LoggedError(CK_RV code, SourcePosition where = SourcePosition::Current()) noexcept;

// Logs the error line and throws. `throw Error(code)` is for the few failures that leave no line.
[[noreturn]] void Raise(CK_RV code, SourcePosition where = SourcePosition::Current());

[[noreturn]] void FailAssertion(const char* text, SourcePosition where = SourcePosition::Current());

// Checks what a caller or a card has given us.
template <class Condition>
void Require(const Condition& condition, CK_RV code, SourcePosition where = SourcePosition::Current())
{
    if (!condition) [[unlikely]]
        Raise(code, where);
}

// Checks the module itself: a broken condition is logged with its text and fails with CKR_GENERAL_ERROR.
template <class Condition>
void Assert(const Condition& condition, const char* text, SourcePosition where = SourcePosition::Current())
{
    if (!condition) [[unlikely]]
        FailAssertion(text, where);
}

// Runs clean-up that may fail where nothing may be thrown.
template <class Function>
void InDestructor(Function&& function, SourcePosition where = SourcePosition::Current()) noexcept
{
    try {
        function();
    } catch (...) {
        Log({"%s: Exception in destructor!!!", where});
    }
}

// Undoes half-finished work when its scope is left, unless Commit() came first.
template <class Undo>
class [[nodiscard]] Rollback
{
public:
    explicit Rollback(Undo undo, SourcePosition where = SourcePosition::Current())
        : m_Undo(std::move(undo)), m_Where(where)
    {
    }
    ~Rollback()
    {
        if (!m_Committed)
            InDestructor(m_Undo, m_Where);
    }
    Rollback(const Rollback&) = delete;
    Rollback& operator=(const Rollback&) = delete;

    void Commit() noexcept { m_Committed = true; }

private:
    Undo m_Undo;
    SourcePosition m_Where;
    bool m_Committed = false;
};

// Runs clean-up whenever its scope is left.
template <class Function>
class [[nodiscard]] ScopeExit
{
public:
    explicit ScopeExit(Function function, SourcePosition where = SourcePosition::Current())
        : m_Guard(std::move(function), where)
    {
    }

private:
    Rollback<Function> m_Guard;
};

// The object as the derived type that the caller needs; anything else is CKR_GENERAL_ERROR.
template <class Derived, class Base>
std::shared_ptr<Derived> CheckedCast(const std::shared_ptr<Base>& object,
                                     SourcePosition where = SourcePosition::Current())
{
    auto derived = std::dynamic_pointer_cast<Derived>(object);
    Require(derived, CKR_GENERAL_ERROR, where);
    return derived;
}

} // namespace vk
