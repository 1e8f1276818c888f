// The registry as a driver reads it: opening keys by full path, and the
// partial-information query with every buffer size a driver may pass.
#include <cstring>
#include <vector>

#include "kernel_test.h"

namespace {

constexpr const char* kKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ksv\\Parameters";
// The offset of Data and not the size of the structure, which also counts the one-element array
// and its padding. Three ULONG fields come first, so the header is 12 bytes while sizeof gives 16.
constexpr ULONG kHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);

class KernelRegistry : public KernelTest {
 protected:
  // The attributes hold a pointer to name, so both locals have to live until ZwOpenKey returns.
  NTSTATUS Open(const char16_t* path, HANDLE* handle) {
    UNICODE_STRING name = Unicode(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    return ZwOpenKey(handle, KEY_READ, &attributes);
  }

  // The path differs in case from kKey, so each test that opens the key this way also checks that
  // key names ignore case. The caller has to close the handle.
  HANDLE OpenParameters() {
    HANDLE handle = nullptr;
    EXPECT_EQ(Open(u"\\REGISTRY\\machine\\System\\CurrentControlSet\\Services\\KSV\\Parameters", &handle),
              STATUS_SUCCESS);
    return handle;
  }

  // The whole vector is offered as the buffer, so its size is the Length that the query sees.
  NTSTATUS Query(HANDLE key, const char16_t* value, std::vector<uint8_t>& buffer, ULONG* result) {
    UNICODE_STRING name = Unicode(value);
    return ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(),
                           static_cast<ULONG>(buffer.size()), result);
  }
};
using KernelRegistryDeathTest = KernelRegistry;

// Copies the bytes out instead of casting the pointer, because a byte vector holds no ULONG object
// to read through.
ULONG Field(const std::vector<uint8_t>& buffer, size_t offset) {
  ULONG value;
  std::memcpy(&value, buffer.data() + offset, sizeof(value));
  return value;
}

TEST_F(KernelRegistry, MissingKeyAndMissingValue) {
  HANDLE handle = nullptr;
  EXPECT_EQ(Open(u"\\Registry\\Machine\\Nowhere", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
  // A failed open must not count as an open handle.
  EXPECT_EQ(km::RegistryOpenHandles(), 0u);

  km::RegistryCreateKey(kKey);
  HANDLE key = OpenParameters();
  std::vector<uint8_t> buffer(64);
  ULONG result = 0;
  EXPECT_EQ(Query(key, u"Absent", buffer, &result), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(KernelRegistry, DwordReadsAsFourLittleEndianBytes) {
  km::RegistrySetDword(kKey, "DebugFlags", 0x11223344);
  HANDLE key = OpenParameters();
  // Exactly the full size, 12 header bytes plus 4 of data, so the query succeeds with no room to
  // spare.
  std::vector<uint8_t> buffer(kHeader + 4);
  ULONG result = 0;
  ASSERT_EQ(Query(key, u"debugflags", buffer, &result), STATUS_SUCCESS);
  EXPECT_EQ(result, kHeader + 4);
  EXPECT_EQ(Field(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type)), ULONG{REG_DWORD});
  EXPECT_EQ(Field(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength)), 4u);
  EXPECT_EQ(Field(buffer, kHeader), 0x11223344u);
  // The lowest byte of 0x11223344 comes first in memory.
  EXPECT_EQ(buffer[kHeader], 0x44);
  ZwClose(key);
}

TEST_F(KernelRegistry, BufferSizesBelowTheFullSize) {
  km::RegistrySetValue(kKey, "Blob", REG_BINARY, {1, 2, 3, 4, 5, 6});
  HANDLE key = OpenParameters();
  const ULONG full = kHeader + 6;
  struct Case {
    ULONG length;
    NTSTATUS status;
    ULONG dataBytes;  // how many data bytes land in the buffer
  };
  // Below the header size nothing fits and nothing is written. From the header up to one byte
  // short of full, the header and as much data as fits are written with a warning status. At full
  // size and above the query succeeds.
  const Case cases[] = {
      {0, STATUS_BUFFER_TOO_SMALL, 0},
      {kHeader - 1, STATUS_BUFFER_TOO_SMALL, 0},
      {kHeader, STATUS_BUFFER_OVERFLOW, 0},
      {kHeader + 4, STATUS_BUFFER_OVERFLOW, 4},
      {full, STATUS_SUCCESS, 6},
      {full + 10, STATUS_SUCCESS, 6},
  };
  for (const Case& c : cases) {
    // Room past Length shows whatever is written beyond it.
    std::vector<uint8_t> storage(c.length + 16, 0xEE);
    UNICODE_STRING name = Unicode(u"Blob");
    ULONG result = 0;
    // Passes c.length and not the size of storage, so the last 16 bytes act as a guard area that
    // the query must leave alone.
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, storage.data(), c.length, &result),
              c.status)
        << "length " << c.length;
    // The full size is reported whatever the outcome, so a driver can call again with a buffer of
    // that size.
    EXPECT_EQ(result, full) << "length " << c.length;
    if (c.length < kHeader) {
      EXPECT_EQ(storage[0], 0xEE) << "nothing may be written, length " << c.length;
      continue;
    }
    // DataLength gives the size of the stored value, 6, even when fewer bytes were copied.
    EXPECT_EQ(Field(storage, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength)), 6u);
    for (ULONG i = 0; i < 6; ++i) {
      // For length kHeader + 4 the bytes must be 1, 2, 3, 4 and then 0xEE twice. This catches both
      // a short copy and a write past the end.
      EXPECT_EQ(storage[kHeader + i], i < c.dataBytes ? i + 1 : 0xEE)
          << "length " << c.length << " byte " << i;
    }
  }
  ZwClose(key);
}

TEST_F(KernelRegistry, OnlyPartialInformationIsServed) {
  km::RegistrySetDword(kKey, "Value", 1);
  HANDLE key = OpenParameters();
  UNICODE_STRING name = Unicode(u"Value");
  uint8_t buffer[64];
  ULONG result = 0;
  // The buffer is large enough for the value, so the refusal is due to the information class and
  // not to the size.
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, sizeof(buffer), &result),
            STATUS_INVALID_PARAMETER);
  ZwClose(key);
}

TEST_F(KernelRegistry, HandlesAreCountedUntilClosed) {
  km::RegistryCreateKey(kKey);
  HANDLE first = OpenParameters();
  HANDLE second = OpenParameters();
  // Opening the same key twice gives separate handles, and each needs its own ZwClose.
  EXPECT_NE(first, second);
  EXPECT_EQ(km::RegistryOpenHandles(), 2u);
  EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
  // Closing again fails and must not lower the count, which stays at 1 for the second handle.
  EXPECT_EQ(ZwClose(first), STATUS_INVALID_HANDLE);
  EXPECT_EQ(km::RegistryOpenHandles(), 1u);
  ZwClose(second);
}

TEST_F(KernelRegistry, DeletedValuesAndKeysAreGone) {
  km::RegistrySetDword(kKey, "Kept", 1);
  km::RegistrySetDword(kKey, "Dropped", 2);
  // Value names ignore case too, so this removes the value stored as "Dropped" and leaves its
  // neighbour in place.
  km::RegistryDeleteValue(kKey, "DROPPED");
  HANDLE key = OpenParameters();
  std::vector<uint8_t> buffer(32);
  ULONG result = 0;
  EXPECT_EQ(Query(key, u"Dropped", buffer, &result), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Query(key, u"Kept", buffer, &result), STATUS_SUCCESS);
  ZwClose(key);

  km::RegistryDeleteKey(kKey);
  HANDLE handle = nullptr;
  // Calls Open directly, because OpenParameters expects success and would report a failure here.
  EXPECT_EQ(Open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ksv\\Parameters", &handle),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KernelRegistryDeathTest, OpeningAbovePassiveLevelIsABugCheck) {
  km::RegistryCreateKey(kKey);
  // Raised outside EXPECT_DEATH, so the level is still up in this process afterwards; the Reset in
  // TearDown brings it back down.
  KeRaiseIrqlToDpcLevel();
  EXPECT_DEATH(OpenParameters(), "BUGCHECK: ZwOpenKey");
}

}  // namespace
