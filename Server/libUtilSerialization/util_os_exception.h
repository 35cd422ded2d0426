// Error objects: a value with a code, and the exceptions built on it.
#pragma once

#include <string>

namespace OS {

class CReturnValueObj {
  public:
    CReturnValueObj() = default;
    CReturnValueObj(const CReturnValueObj&) = default;
    CReturnValueObj& operator=(const CReturnValueObj&) = default;
    virtual ~CReturnValueObj() = default;

    virtual void SetCode(int code);
    virtual void SetType(int type);
    virtual void SetText(const wchar_t* text);  // null sets the empty text
    virtual int GetCode() const;
    virtual int GetType() const;
    virtual std::wstring GetText(bool, bool) const;

    int m_nCode = 0;
    int m_nType = 0;
    std::wstring m_strText;
};

class CException : public CReturnValueObj {
  public:
    // file is a source path; only its file name and extension are kept.
    CException(int code, const wchar_t* file, int line);
    CException(const CException&) = default;
    CException& operator=(const CException&) = default;
    ~CException() override = default;

    virtual int GetErrorCode() const;
    // "%s, (%d), [%s|%d]" of text, code, file and line; the text alone when
    // there is no file name.
    virtual std::wstring GetDescription() const;

    std::wstring m_strFile;
    int m_nLine = 0;
};

}  // namespace OS
