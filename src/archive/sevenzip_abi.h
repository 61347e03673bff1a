// The binary interface of the 7-Zip codec library as it describes itself: COM-style interfaces
// (IUnknown without a virtual destructor, as GetModuleProp reports for interface type 0), property
// variants, GUIDs and the exported functions we call. Declared here from 7-Zip's published interface
// description; only what extraction and compression need.
#pragma once

#include <cstdint>

namespace bit7z::abi {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using PROPID = std::uint32_t;
using VARTYPE = std::uint16_t;
using BSTR = wchar_t*;  // length-prefixed; allocated and freed only by the library's functions

// Status codes as COM spells them: zero and one are both successes, so kFalse is not an error.
inline constexpr HRESULT kOk = 0;
inline constexpr HRESULT kFalse = 1;
// Failures have the top bit set and so are negative as HRESULT; they are written as unsigned hex
// and cast to keep the exact bit pattern.
inline constexpr HRESULT kNotImplemented = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT kAbort = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);

// The layout of a COM GUID, 16 bytes with no padding, so CreateFormatObject can copy a class id's
// raw bytes straight into it.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
// Compares field by field; QueryInterface and Offer match requested interface ids with it.
inline bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}

// Interface ids of the library: one fixed prefix, a group and an id within it.
constexpr Guid InterfaceId(std::uint8_t group, std::uint8_t id) {
  // Example: InterfaceId(6, 0x60) puts 6 in data4[3] and 0x60 in data4[5], which is the IInArchive
  // id below.
  return Guid{0x23170F69, 0x40C1, 0x278A, {0, 0, 0, group, 0, id, 0, 0}};
}
// The standard IUnknown id, answered by ComObject itself for every object built on it.
inline constexpr Guid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIidSequentialInStream = InterfaceId(3, 0x01);
inline constexpr Guid kIidSequentialOutStream = InterfaceId(3, 0x02);
inline constexpr Guid kIidInStream = InterfaceId(3, 0x03);
inline constexpr Guid kIidOutStream = InterfaceId(3, 0x04);
inline constexpr Guid kIidStreamGetSize = InterfaceId(3, 0x06);
inline constexpr Guid kIidProgress = InterfaceId(0, 0x05);
// Groups used: 0 progress, 3 streams, 5 passwords, 6 archives.
inline constexpr Guid kIidCryptoGetTextPassword = InterfaceId(5, 0x10);
inline constexpr Guid kIidCryptoGetTextPassword2 = InterfaceId(5, 0x11);
inline constexpr Guid kIidArchiveOpenCallback = InterfaceId(6, 0x10);
inline constexpr Guid kIidArchiveExtractCallback = InterfaceId(6, 0x20);
inline constexpr Guid kIidInArchive = InterfaceId(6, 0x60);
inline constexpr Guid kIidArchiveUpdateCallback = InterfaceId(6, 0x80);
inline constexpr Guid kIidOutArchive = InterfaceId(6, 0xA0);
inline constexpr Guid kIidSetProperties = InterfaceId(6, 0x03);

// Variant types used here.
inline constexpr VARTYPE kVtEmpty = 0;
// Values of PropVariant::vt, naming which union member holds the value.
inline constexpr VARTYPE kVtBstr = 8;
inline constexpr VARTYPE kVtBool = 11;
inline constexpr VARTYPE kVtUi4 = 19;
inline constexpr VARTYPE kVtUi8 = 21;
inline constexpr VARTYPE kVtFiletime = 64;
// A true value in bool_value is -1, all bits set, not 1.
inline constexpr std::int16_t kVariantTrue = -1;

struct FileTime {
  std::uint32_t low;
  std::uint32_t high;
};

// The 16-byte variant: vt and three reserved 16-bit words fill the first 8 bytes and the union the
// last 8; vt decides which member is valid, and a BSTR in it is freed through variant_clear.
struct PropVariant {
  VARTYPE vt;
  std::uint16_t reserved1;
  std::uint16_t reserved2;
  std::uint16_t reserved3;
  union {
    std::int16_t bool_value;
    std::uint32_t uint32_value;
    std::uint64_t uint64_value;
    FileTime filetime;
    BSTR bstr;
  };
};
// The library reads and writes values through PropVariant pointers, so any change in size would
// misplace every value.
static_assert(sizeof(PropVariant) == 16, "the library's variant is 16 bytes");

// Item and archive properties.
inline constexpr PROPID kpidPath = 3;
// Ids passed to GetProperty for items and GetArchiveProperty for the archive.
inline constexpr PROPID kpidIsDir = 6;
inline constexpr PROPID kpidSize = 7;
inline constexpr PROPID kpidAttrib = 9;
inline constexpr PROPID kpidMTime = 12;
inline constexpr PROPID kpidEncrypted = 15;
inline constexpr PROPID kpidIsAnti = 21;
inline constexpr PROPID kpidPosixAttrib = 53;
inline constexpr PROPID kpidSymLink = 54;
inline constexpr PROPID kpidErrorFlags = 71;
inline constexpr PROPID kpidHardLink = 90;

// Archive error flags (kpidErrorFlags).
inline constexpr std::uint32_t kErrorFlagIsNotArc = 1u << 0;
// Bits of the kpidErrorFlags value; several may be set together, so each is tested with a mask.
inline constexpr std::uint32_t kErrorFlagHeadersError = 1u << 1;
inline constexpr std::uint32_t kErrorFlagEncryptedHeadersError = 1u << 2;
inline constexpr std::uint32_t kErrorFlagUnexpectedEnd = 1u << 5;
inline constexpr std::uint32_t kErrorFlagUnsupportedMethod = 1u << 7;
inline constexpr std::uint32_t kErrorFlagDataError = 1u << 9;
inline constexpr std::uint32_t kErrorFlagCrcError = 1u << 10;

// Handler properties of GetHandlerProperty2.
inline constexpr PROPID kHandlerName = 0;
// kHandlerName gives the format name as a BSTR and kHandlerClassId the class id as a BSTR of raw
// GUID bytes, as CreateFormatObject reads them.
inline constexpr PROPID kHandlerClassId = 1;

// Module properties of GetModuleProp.
inline constexpr PROPID kModuleInterfaceType = 0;
// Bit7zLibrary refuses any library whose kModuleInterfaceType is not kInterfaceTypePlainUnknown,
// because the interfaces below are laid out for that type.
inline constexpr PROPID kModuleVersion = 1;
inline constexpr std::uint32_t kInterfaceTypePlainUnknown = 0;  // IUnknown without a virtual destructor

// Extraction ask modes and per-item results.
inline constexpr std::int32_t kAskExtract = 0;
// kAskExtract is the ask_mode for an item to be written; the kOp values are per-item results
// passed to SetOperationResult, kOpOk the only success.
inline constexpr std::int32_t kOpOk = 0;
inline constexpr std::int32_t kOpUnsupportedMethod = 1;
inline constexpr std::int32_t kOpDataError = 2;
inline constexpr std::int32_t kOpCrcError = 3;
inline constexpr std::int32_t kOpUnavailable = 4;
inline constexpr std::int32_t kOpUnexpectedEnd = 5;
inline constexpr std::int32_t kOpDataAfterEnd = 6;
inline constexpr std::int32_t kOpIsNotArc = 7;
inline constexpr std::int32_t kOpHeadersError = 8;
inline constexpr std::int32_t kOpWrongPassword = 9;

// Windows attribute bits as the 7z format stores them; a Unix mode rides in the high 16 bits when
// kAttribUnixExtension is set.
inline constexpr std::uint32_t kAttribDirectory = 0x10;
// Example: attrib 0x81A48020 has kAttribUnixExtension and kAttribArchive set and carries mode
// 0x81A4 (attrib >> 16), a regular file with permissions 0644.
inline constexpr std::uint32_t kAttribArchive = 0x20;
inline constexpr std::uint32_t kAttribReparsePoint = 0x400;
inline constexpr std::uint32_t kAttribUnixExtension = 0x8000;

// The interfaces, in the library's vtable order.
struct IUnknown {
  // These three are the first slots of every vtable below; the library calls by slot, so no method
  // may be added, reordered or given a destructor.
  virtual HRESULT QueryInterface(const Guid& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

// Each derived interface appends its methods after its base's slots, so IInStream's Seek follows
// Read and IOutStream's Seek and SetSize follow Write.
struct ISequentialInStream : IUnknown {
  virtual HRESULT Read(void* data, std::uint32_t size, std::uint32_t* processed) = 0;
};

struct ISequentialOutStream : IUnknown {
  virtual HRESULT Write(const void* data, std::uint32_t size, std::uint32_t* processed) = 0;
};

struct IInStream : ISequentialInStream {
  virtual HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* new_position) = 0;
};

struct IStreamGetSize : IUnknown {
  virtual HRESULT GetSize(std::uint64_t* size) = 0;
};

struct IOutStream : ISequentialOutStream {
  virtual HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* new_position) = 0;
  virtual HRESULT SetSize(std::uint64_t size) = 0;
};

struct IProgress : IUnknown {
  virtual HRESULT SetTotal(std::uint64_t total) = 0;
  virtual HRESULT SetCompleted(const std::uint64_t* completed) = 0;
};

struct ICryptoGetTextPassword : IUnknown {
  virtual HRESULT CryptoGetTextPassword(BSTR* password) = 0;
};

struct ICryptoGetTextPassword2 : IUnknown {
  virtual HRESULT CryptoGetTextPassword2(std::int32_t* defined, BSTR* password) = 0;
};

struct IArchiveOpenCallback : IUnknown {
  virtual HRESULT SetTotal(const std::uint64_t* files, const std::uint64_t* bytes) = 0;
  virtual HRESULT SetCompleted(const std::uint64_t* files, const std::uint64_t* bytes) = 0;
};

struct IArchiveExtractCallback : IProgress {
  // ask_mode is one of the ask modes above, and SetOperationResult receives one of the kOp
  // results.
  virtual HRESULT GetStream(std::uint32_t index, ISequentialOutStream** stream, std::int32_t ask_mode) = 0;
  virtual HRESULT PrepareOperation(std::int32_t ask_mode) = 0;
  virtual HRESULT SetOperationResult(std::int32_t result) = 0;
};

struct IInArchive : IUnknown {
  // Open reads the archive through a seekable stream such as an InFileStream; Extract takes the
  // items as an index array of count entries.
  virtual HRESULT Open(IInStream* stream, const std::uint64_t* max_check_start, IArchiveOpenCallback* callback) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT GetNumberOfItems(std::uint32_t* count) = 0;
  virtual HRESULT GetProperty(std::uint32_t index, PROPID id, PropVariant* value) = 0;
  virtual HRESULT Extract(const std::uint32_t* indices, std::uint32_t count, std::int32_t test_mode,
                          IArchiveExtractCallback* callback) = 0;
  virtual HRESULT GetArchiveProperty(PROPID id, PropVariant* value) = 0;
  virtual HRESULT GetNumberOfProperties(std::uint32_t* count) = 0;
  virtual HRESULT GetPropertyInfo(std::uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) = 0;
  virtual HRESULT GetNumberOfArchiveProperties(std::uint32_t* count) = 0;
  virtual HRESULT GetArchivePropertyInfo(std::uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) = 0;
};

struct IArchiveUpdateCallback : IProgress {
  // GetUpdateItemInfo tells, per item, whether its data and properties are new; GetProperty and
  // GetStream then supply them for that index.
  virtual HRESULT GetUpdateItemInfo(std::uint32_t index, std::int32_t* new_data, std::int32_t* new_props,
                                    std::uint32_t* index_in_archive) = 0;
  virtual HRESULT GetProperty(std::uint32_t index, PROPID id, PropVariant* value) = 0;
  virtual HRESULT GetStream(std::uint32_t index, ISequentialInStream** stream) = 0;
  virtual HRESULT SetOperationResult(std::int32_t result) = 0;
};

struct IOutArchive : IUnknown {
  // UpdateItems writes count items to stream, pulling each one's information, properties and data
  // through the callback.
  virtual HRESULT UpdateItems(ISequentialOutStream* stream, std::uint32_t count, IArchiveUpdateCallback* callback) = 0;
  virtual HRESULT GetFileTimeType(std::uint32_t* type) = 0;
};

struct ISetProperties : IUnknown {
  // names and values are parallel arrays of count entries, the i-th value setting the i-th name.
  virtual HRESULT SetProperties(const wchar_t* const* names, const PropVariant* values, std::uint32_t count) = 0;
};

// Exported functions.
using CreateObjectFn = HRESULT (*)(const Guid* class_id, const Guid* iid, void** object);
using GetModulePropFn = HRESULT (*)(PROPID id, PropVariant* value);
using GetNumberOfFormatsFn = HRESULT (*)(std::uint32_t* count);
using GetHandlerProperty2Fn = HRESULT (*)(std::uint32_t format_index, PROPID id, PropVariant* value);
using SysAllocStringFn = BSTR (*)(const wchar_t* text);
using VariantClearFn = HRESULT (*)(PropVariant* value);

}  // namespace bit7z::abi
