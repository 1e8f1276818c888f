// MDLs describe a buffer by page and offset; mapping is bookkeeping that
// can be made to fail.
#include "kernel_test.h"

namespace {

using KernelMdl = KernelTest;

TEST_F(KernelMdl, DescribesTheBufferAndMapsItToItself) {
  // Page alignment fixes where the pages begin. The buffer lies 100 bytes into the second page, so
  // StartVa must be pages + 4096 and ByteOffset 100.
  alignas(4096) static UCHAR pages[2 * 4096];
  UCHAR* buffer = pages + 4096 + 100;
  PMDL mdl = IoAllocateMdl(buffer, 300, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(mdl->StartVa, pages + 4096);
  EXPECT_EQ(mdl->ByteOffset, 100u);
  EXPECT_EQ(mdl->ByteCount, 300u);
  EXPECT_EQ(mdl->MdlFlags, 0);

  // Arms one failure: the first mapping returns null, and the second succeeds with the buffer's
  // own address.
  km::FailMdlMappings(1);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer);
  EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
  MmUnmapLockedPages(buffer, mdl);
  EXPECT_FALSE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
  IoFreeMdl(mdl);
}

TEST_F(KernelMdl, OnlyAPrimaryBufferIsAttachedToTheRequest) {
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(km::LoadDriver(
                "\\Driver\\Mdl", [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }, "", &driver),
            STATUS_SUCCESS);
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, 0), device,
                                           nullptr, 0, nullptr, 0, FALSE, nullptr, nullptr);
  ASSERT_NE(irp, nullptr);
  UCHAR data[8];
  // The third argument marks a secondary buffer. It is not stored in irp->MdlAddress, so
  // completion will not find it and the test has to free it itself.
  PMDL secondary = IoAllocateMdl(data, sizeof(data), TRUE, FALSE, irp);
  EXPECT_EQ(irp->MdlAddress, nullptr);
  // As a primary buffer this MDL now belongs to the request, and freeing it here as well would
  // free it twice.
  PMDL primary = IoAllocateMdl(data, sizeof(data), FALSE, FALSE, irp);
  EXPECT_EQ(irp->MdlAddress, primary);
  IoFreeMdl(secondary);
  // Completion frees the attached MDL with the request.
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(km::IrpsAlive(), 0u);
}

}  // namespace
