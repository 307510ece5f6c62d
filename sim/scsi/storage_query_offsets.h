// The simulated storage port's own names for IOCTL_STORAGE_QUERY_PROPERTY: the STORAGE_PROPERTY_QUERY it decodes
// and the STORAGE_ADAPTER_DESCRIPTOR it answers, written from the interface and not shared with the product's
// layout, so that a mistake in the product's names cannot hide in the simulator.
#pragma once

#include <cstdint>

// STORAGE_PROPERTY_QUERY: PropertyId, QueryType, then AdditionalParameters.
constexpr uint32_t kSimQueryPropertyId = 0;
constexpr uint32_t kSimQueryType = 4;
constexpr uint32_t kSimQueryHeaderLength = 8;
constexpr uint32_t kSimStorageAdapterProperty = 1;
constexpr uint32_t kSimPropertyStandardQuery = 0;

// STORAGE_ADAPTER_DESCRIPTOR.
constexpr uint32_t kSimAdapterVersion = 0;
constexpr uint32_t kSimAdapterSize = 4;
constexpr uint32_t kSimAdapterMaximumTransferLength = 8;
constexpr uint32_t kSimAdapterMaximumPhysicalPages = 12;
constexpr uint32_t kSimAdapterAlignmentMask = 16;
constexpr uint32_t kSimAdapterBusType = 24;
constexpr uint32_t kSimAdapterDescriptorLength = 32;
