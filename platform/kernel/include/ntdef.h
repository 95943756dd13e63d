// Basic NT types shared by kernel-mode code and the NT view of user mode: integer types, strings,
// lists, GUIDs, object attributes. Sizes follow this machine's data model (LP64): ULONG is 32 bits,
// pointers and ULONG_PTR are 64 bits, WCHAR is the compiler's wchar_t (4 bytes here), so code that
// counts characters divides byte lengths by sizeof(WCHAR).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
// Gives a declaration C linkage when compiled as C++, so that C and C++ sources link to the same
// unmangled name.
#define EXTERN_C extern "C"
#else
#define EXTERN_C extern
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define VOID void
#define NTAPI
#define NTSYSAPI
#define FASTCALL
#define FORCEINLINE inline

typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef CHAR CCHAR;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef USHORT* PUSHORT;
// Built on int32_t because long is 64 bits under LP64, which would change structure layouts and
// the sign tests on status values.
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int INT;
typedef unsigned int UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef intptr_t LONG_PTR;
// Wide enough to hold a pointer. Casting a pointer to ULONG instead would lose its upper 32 bits
// here.
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef ULONG_PTR KAFFINITY;
// One byte wide, so storing an int keeps only its low 8 bits: 0x100 becomes FALSE. Compare a mask
// result with zero before storing it.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef wchar_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* PCWCH;
// An untyped pointer, so the compiler accepts any object pointer where a handle is expected.
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
// Signed, so a status with its top bit set is negative. NT_SUCCESS depends on this.
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef ULONG ACCESS_MASK;
typedef ULONG LOGICAL;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL 0
#endif

// True for success and informational codes, false for warnings and errors. 0x40000000 passes,
// while 0x80000005 is negative as a LONG and fails.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// The top two bits hold the severity. The cast to ULONG makes the shift bring in zeros: 0xC0000001
// gives 3, an error, where a signed shift would give -1.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define ARGUMENT_PRESENT(ArgumentPointer) ((CHAR*)((ULONG_PTR)(ArgumentPointer)) != (CHAR*)NULL)
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// The null pointer is never dereferenced, because sizeof does not evaluate its operand.
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
// Works on true arrays only. An array parameter has decayed to a pointer, and the result would
// then be unrelated to the element count.
#define RTL_NUMBER_OF(A) (sizeof(A) / sizeof((A)[0]))
#define ARRAYSIZE(A) RTL_NUMBER_OF(A)
// Through offsetof rather than a member of a null pointer, which is undefined behaviour.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address)-offsetof(type, field)))

// Both views share the same 8 bytes, with LowPart first to suit a little-endian machine. A
// QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Length and MaximumLength are in bytes; Buffer is not necessarily NUL-terminated.
typedef struct _UNICODE_STRING {
  // A 16-bit byte count, so with 4-byte WCHARs a string holds at most 16383 characters.
  USHORT Length;
  USHORT MaximumLength;
  PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// STRING and ANSI_STRING are one type under two names, so C++ overloads cannot tell them apart.
typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING;

// Embedded in the record it links; CONTAINING_RECORD gets from the entry back to the record. Lists
// are circular, and an empty head points to itself both ways.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
#ifdef __cplusplus
// C++ callers pass the GUID itself and C callers pass its address, so a call written for one
// language does not compile in the other.
#define REFGUID const GUID&
#else
#define REFGUID const GUID*
#endif
// Each source file that uses this gets its own static copy. Compare GUIDs by value, since
// addresses differ between files.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  static const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

#ifdef __cplusplus
// Comparing raw bytes is valid because the fields add up to 16 bytes (4 + 2 + 2 + 8) with no
// padding between them.
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
inline bool operator!=(const GUID& a, const GUID& b) { return !IsEqualGUID(a, b); }
#endif

#define OBJ_INHERIT 0x00000002L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_KERNEL_HANDLE 0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// The do/while wrapper makes the macro a single statement, usable in an unbraced if. The argument
// p is evaluated six times, so it must have no side effects.
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = NULL;         \
  } while (0)

// Status and count of a finished I/O request.
typedef struct _IO_STATUS_BLOCK {
  // Status covers only the first 4 of the 8 bytes, so storing it leaves the upper half of Pointer
  // as it was.
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef void (*PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// Access rights and file-open constants shared by both sides of the I/O manager.
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
// The FILE_READ_ACCESS and FILE_WRITE_ACCESS values used in control codes equal these two rights
// bit for bit.
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define FILE_OPEN 0x00000001
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080

// Device-control code layout.
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// Reverses the top field of CTL_CODE. Type 0x22, function 0x800, METHOD_NEITHER and any access
// make 0x222003, from which this returns 0x22 and METHOD_FROM_CTL_CODE returns 3.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode & 0xffff0000)) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)(ctrlCode & 3))
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
typedef ULONG DEVICE_TYPE;
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_REMOVABLE_MEDIA 0x00000001
