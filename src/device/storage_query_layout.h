// IOCTL_STORAGE_QUERY_PROPERTY for the adapter: a STORAGE_PROPERTY_QUERY in, a STORAGE_ADAPTER_DESCRIPTOR back in
// the same buffer. Only the descriptor's BusType is read.
#pragma once

#include <cstddef>

#include "platform/byte_order.h"
#include "vlwin32.h"

constexpr DWORD kStorageQueryBufferSize = 32;
constexpr DWORD kStorageQueryPropertyId = 0;  // STORAGE_PROPERTY_QUERY.PropertyId
constexpr DWORD kStorageQueryType = 4;        // STORAGE_PROPERTY_QUERY.QueryType
constexpr DWORD kStorageAdapterProperty = 1;  // StorageAdapterProperty
constexpr DWORD kPropertyStandardQuery = 0;   // PropertyStandardQuery

// STORAGE_ADAPTER_DESCRIPTOR offsets.
constexpr DWORD kAdapterDescriptorVersion = 0;
constexpr DWORD kAdapterDescriptorSize = 4;
constexpr DWORD kAdapterDescriptorBusType = 24;

// STORAGE_BUS_TYPE values the system tells apart.
constexpr BYTE kBusTypeAta = 3;
constexpr BYTE kBusTypeRaid = 8;
constexpr BYTE kBusTypeSata = 11;
constexpr BYTE kBusTypeMaxReserved = 127;  // "no answer": a port that cannot be asked

// The natural layout of the descriptor's head, to check the offsets above against.
struct StorageAdapterDescriptorHead {
    DWORD Version;
    DWORD Size;
    DWORD MaximumTransferLength;
    DWORD MaximumPhysicalPages;
    DWORD AlignmentMask;
    BYTE AdapterUsesPio;
    BYTE AdapterScansDown;
    BYTE CommandQueueing;
    BYTE AcceleratedTransfer;
    BYTE BusType;
    WORD BusMajorVersion;
    WORD BusMinorVersion;
};
static_assert(offsetof(StorageAdapterDescriptorHead, BusType) == kAdapterDescriptorBusType);
static_assert(sizeof(StorageAdapterDescriptorHead) <= kStorageQueryBufferSize);
