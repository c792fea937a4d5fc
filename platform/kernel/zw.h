// File services for the few files a driver writes. Only names under \SystemRoot\ are accepted;
// they map into qx::kernel::Options::systemRootDir. ".." and "." components are refused and no
// symbolic link is followed (each component is opened without following links). PASSIVE_LEVEL.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"

// C linkage down to EXTERN_C_END: the functions keep unmangled names, so none of them can be
// overloaded.
EXTERN_C_START

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_KERNEL_HANDLE 0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
  // InitializeObjectAttributes fills this with sizeof(OBJECT_ATTRIBUTES); code that sets the
  // fields by hand has to do the same.
  ULONG Length;
  HANDLE RootDirectory;
  // Only the pointer is stored, so the string must stay alive for as long as the structure is
  // used.
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// Evaluates `p` six times, so pass an expression without side effects. The do/while wrapper makes
// it one statement, usable in an unbraced if/else.
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = nullptr;      \
  } while (0)

// Access rights.
#define DELETE 0x00010000L
#define SYNCHRONIZE 0x00100000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
// Single bits, combined with OR: read and write data together are 0x0003.
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004

// Attributes and sharing.
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

// Create dispositions.
#define FILE_SUPERSEDE 0x00000000
// Dispositions are consecutive numbers, not bits, and exactly one is passed. ORing FILE_OPEN (1)
// with FILE_CREATE (2) gives 3, which is FILE_OPEN_IF.
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005

// Create options.
#define FILE_DIRECTORY_FILE 0x00000001
// Unlike the dispositions, options are bits and may be combined: FILE_SYNCHRONOUS_IO_NONALERT with
// FILE_NON_DIRECTORY_FILE is 0x60.
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040

typedef VOID(NTAPI* PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                     ULONG Reserved);

// On success the handle stored through FileHandle belongs to the caller, who gives it back with
// ZwClose.
NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                            POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                            PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                            ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                            ULONG EaLength);
// Writes at ByteOffset (or at the file's current position when null); synchronous.
NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                           PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                           ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
// Takes the same arguments in the same order as ZwWriteFile, with Buffer as the destination; it
// must have room for Length bytes.
NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                          PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                          ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
NTSTATUS NTAPI ZwClose(HANDLE Handle);

EXTERN_C_END
