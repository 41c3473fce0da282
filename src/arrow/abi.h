/*
 * Declares the plain C structs through which columns and tensors pass between libraries that share
 * no C++ types. A producer fills a struct and sets a callback, release or deleter; the consumer
 * calls it when finished, so memory is freed by the side that allocated it. private_data and
 * manager_ctx carry the producer's own state to that callback. The guards skip the structs when an
 * earlier header has defined the tested macro, while the asserts sit outside the guards and check
 * whichever definition is in force.
 */
#pragma once
// The published C ABIs this package speaks: the Arrow C data interface
// (ArrowSchema, ArrowArray), the Arrow C stream interface (ArrowArrayStream)
// and DLPack 1.0 (DLManagedTensor, DLManagedTensorVersioned). Layouts are
// fixed by those standards; the asserts below pin them for x86-64 / LP64.

#include <cstddef>
#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  // A null release marks a struct already released or moved from, so a consumer tests it before
  // use and calls it at most once.
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  // -1 means the producer has not counted the nulls.
  int64_t null_count;
  // Counts elements, not bytes, and applies to the buffers: logical row i is at offset + i.
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  // The end of the stream is a return of 0 with out->release null, not an error code.
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

#ifndef DLPACK_VERSION
#define DLPACK_MAJOR_VERSION 1
#define DLPACK_MINOR_VERSION 0
#define DLPACK_FLAG_BITMASK_READ_ONLY (1UL << 0UL)
#define DLPACK_FLAG_BITMASK_IS_COPIED (1UL << 1UL)

typedef struct {
  uint32_t major;
  uint32_t minor;
} DLPackVersion;

typedef enum : int32_t { kDLCPU = 1 } DLDeviceType;

typedef struct {
  DLDeviceType device_type;
  int32_t device_id;
} DLDevice;

typedef enum : uint8_t { kDLInt = 0U, kDLUInt = 1U, kDLFloat = 2U, kDLBool = 6U } DLDataTypeCode;

typedef struct {
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
} DLDataType;

typedef struct {
  void* data;
  DLDevice device;
  int32_t ndim;
  DLDataType dtype;
  int64_t* shape;
  // Counted in elements, not bytes; null stands for a compact row-major tensor.
  int64_t* strides;
  uint64_t byte_offset;
} DLTensor;

typedef struct DLManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(struct DLManagedTensor* self);
} DLManagedTensor;

typedef struct DLManagedTensorVersioned {
  // Comes first so that a consumer can read the version before relying on the fields after it.
  DLPackVersion version;
  void* manager_ctx;
  void (*deleter)(struct DLManagedTensorVersioned* self);
  uint64_t flags;
  DLTensor dl_tensor;
} DLManagedTensorVersioned;
#endif  // DLPACK_VERSION

}  // extern "C"

// Nine 8-byte fields make 72 bytes. A change in the size or in a checked offset fails the build
// instead of misreading memory at run time.
static_assert(sizeof(ArrowSchema) == 72 && offsetof(ArrowSchema, flags) == 24 &&
              offsetof(ArrowSchema, children) == 40 && offsetof(ArrowSchema, release) == 56 &&
              offsetof(ArrowSchema, private_data) == 64);
static_assert(sizeof(ArrowArray) == 80 && offsetof(ArrowArray, n_buffers) == 24 &&
              offsetof(ArrowArray, buffers) == 40 && offsetof(ArrowArray, dictionary) == 56 &&
              offsetof(ArrowArray, release) == 64 && offsetof(ArrowArray, private_data) == 72);
static_assert(sizeof(ArrowArrayStream) == 40 && offsetof(ArrowArrayStream, get_last_error) == 16 &&
              offsetof(ArrowArrayStream, release) == 24);
static_assert(sizeof(DLDataType) == 4 && sizeof(DLDevice) == 8);
// ndim and dtype, 4 bytes each, fill the slot from 16 to 24, so no padding comes before shape.
static_assert(sizeof(DLTensor) == 48 && offsetof(DLTensor, ndim) == 16 && offsetof(DLTensor, dtype) == 20 &&
              offsetof(DLTensor, shape) == 24 && offsetof(DLTensor, strides) == 32 &&
              offsetof(DLTensor, byte_offset) == 40);
static_assert(sizeof(DLManagedTensor) == 64 && offsetof(DLManagedTensor, manager_ctx) == 48 &&
              offsetof(DLManagedTensor, deleter) == 56);
// 32 bytes of version, context, deleter and flags, then the 48-byte tensor, make 80.
static_assert(sizeof(DLManagedTensorVersioned) == 80 && offsetof(DLManagedTensorVersioned, manager_ctx) == 8 &&
              offsetof(DLManagedTensorVersioned, deleter) == 16 && offsetof(DLManagedTensorVersioned, flags) == 24 &&
              offsetof(DLManagedTensorVersioned, dl_tensor) == 32);
