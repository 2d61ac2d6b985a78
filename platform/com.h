// COM and OLE automation as the system and its hosts use them: BSTRs, VARIANT,
// IUnknown, IClassFactory and IDispatch, per-thread initialisation, and
// CoCreateInstance through the class registry in the settings store.
// No system header here; the Linux implementation is platform/linux/com*.cpp.
//
// Class registry (machine hive of platform/registry.h):
//   HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{CLSID}\InprocServer32
//       @ = the logical path of a module exporting DllGetClassObject
//   HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{CLSID}\LocalServer32
//       @ = the Unix socket of an out-of-process server (platform/com_server.h):
//           an absolute host path (a machine-wide server's, e.g. in
//           machine_runtime_folder() of platform/sandbox.h), or a bare file
//           name ("yl-core.sock") looked up in the caller's
//           user_runtime_folder(): <root>/run in a sandbox, else
//           $XDG_RUNTIME_DIR/wq, so each user reaches a server of their own.
//
// An in-process registration is preferred when the class context allows both.
// A local server is reached through a proxy that carries the one remote call
// the system makes, execute_function of the core's two dispatch interfaces
// (platform/core_interfaces.h), plus QueryInterface for those interfaces.
//
// Failures of CoCreateInstance:
//   CO_E_NOTINITIALIZED      the thread has not called CoInitialize/OleInitialize
//   REGDB_E_CLASSNOTREG      no registration for the class in the given context
//   REGDB_E_INVALIDVALUE     a registration whose value is not usable text
//   REGDB_E_READREGDB        the machine hive cannot be read
//   0x8007xxxx               the in-process module cannot be loaded: the
//                            loader's error (0x8007007E for a missing module)
//   CO_E_ERRORINDLL          the module has no DllGetClassObject
//   CO_E_SERVER_EXEC_FAILURE nothing is listening on the local server's socket
//   E_ACCESSDENIED           the server runs as another (non-root) user, its
//                            socket's folder is open to others, or the server
//                            refused this caller's user
//   RPC_E_DISCONNECTED       the server closed the connection
//   RPC_E_SERVERCALL_RETRYLATER  the server serves as many clients as it may
// Calls on a proxy whose connection was lost answer RPC_E_DISCONNECTED; a reply
// that does not decode answers RPC_E_INVALID_DATAPACKET and drops the
// connection; a request text above 16 MiB is not sent
// (RPC_E_CLIENT_CANTMARSHAL_DATA); an exception that escapes the served object
// answers RPC_E_SERVERFAULT, a result too long to send
// RPC_E_SERVER_CANTMARSHAL_DATA.
#pragma once

#include <cstdint>

#include "platform/types.h"

// More HRESULTs of the COM runtime.
constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150);
constexpr HRESULT REGDB_E_INVALIDVALUE = static_cast<HRESULT>(0x80040153);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);
constexpr HRESULT RPC_E_INVALID_DATAPACKET = static_cast<HRESULT>(0x80010009);
constexpr HRESULT RPC_E_CLIENT_CANTMARSHAL_DATA = static_cast<HRESULT>(0x8001000B);
constexpr HRESULT RPC_E_SERVER_CANTMARSHAL_DATA = static_cast<HRESULT>(0x8001000D);
constexpr HRESULT RPC_E_SERVERFAULT = static_cast<HRESULT>(0x80010105);
constexpr HRESULT RPC_E_SERVERCALL_RETRYLATER = static_cast<HRESULT>(0x8001010A);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);

// Class contexts of CoCreateInstance (the system passes 1 and 23).
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                             CLSCTX_REMOTE_SERVER;

constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// BSTR: a 32-bit byte count stored immediately before the first code unit,
// the code units, and a terminating zero code unit. Null is a valid empty
// BSTR for every function here. The memory of a BSTR is wiped when it is freed.
extern "C" {
// A copy of a NUL-terminated text; null for a null text or when out of memory.
BSTR SysAllocString(const char16_t* text);
// length code units copied from text, or zero-filled when text is null.
BSTR SysAllocStringLen(const char16_t* text, UINT length);
// length bytes copied from bytes, or zero-filled when bytes is null; the
// bytes are followed by zero bytes up to and including a whole zero code unit.
BSTR SysAllocStringByteLen(const char* bytes, UINT length);
// Code units (the byte count halved, rounded down); 0 for null.
UINT SysStringLen(BSTR text);
// The stored byte count; 0 for null.
UINT SysStringByteLen(BSTR text);
void SysFreeString(BSTR text);
}

struct IUnknown {
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using DISPID = LONG;
using LCID = DWORD;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// The variant types the system and its hosts use.
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_PTR = 26,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

struct IDispatch;

// The 16-byte layout: the type, three reserved words, then an 8-byte value.
// A certificate handed to the management interface is a VARIANT whose byref
// member holds the certificate context (platform/certstore.h).
struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        int16_t iVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        ULONG ulVal;
        ULONGLONG ullVal;
        int32_t intVal;
        UINT uintVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        void* byref;
    };
};
static_assert(sizeof(VARIANT) == 16, "VARIANT keeps its 16-byte layout");
using VARIANTARG = VARIANT;

extern "C" {
// An empty variant (VT_EMPTY, value zero).
void VariantInit(VARIANT* variant);
// Frees what the variant owns (a BSTR, a reference to an interface) and makes
// it VT_EMPTY; by-reference values own nothing. DISP_E_BADVARTYPE, with the
// variant left as it was, for arrays and types not listed above.
HRESULT VariantClear(VARIANT* variant);
}

// The parameter blocks of IDispatch. No Part calls GetTypeInfo or Invoke, so
// type information and exception details stay opaque.
struct ITypeInfo;
struct EXCEPINFO;
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(const GUID& iid, char16_t** names, UINT count, LCID locale,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID member, const GUID& iid, LCID locale, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, UINT* argument_error) = 0;
};

extern "C" {
// Per-thread initialisation counts: S_OK for the first call on a thread,
// S_FALSE when the thread is already initialised; every successful call
// (S_OK or S_FALSE) is balanced by one uninitialise call. The reserved
// argument must be null (E_INVALIDARG otherwise). OleInitialize initialises
// COM as well and answers as CoInitialize does.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
HRESULT OleInitialize(void* reserved);
void OleUninitialize();

// Creates an object of a registered class (see the top of this file) and
// answers its interface iid in *out (null on failure).
HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD class_context, const GUID& iid,
                         void** out);

// Puts an object in its running state; every object here is running: S_OK
// (E_INVALIDARG for null).
HRESULT OleRun(IUnknown* object);
}

// The module entry point CoCreateInstance looks up in an in-process server.
using DllGetClassObject_fn = HRESULT (*)(const GUID& clsid, const GUID& iid, void** out);
