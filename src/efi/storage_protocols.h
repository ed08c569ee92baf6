// Storage-controller protocols that gnu-efi does not define: the UEFI Erase Block,
// extended SCSI pass-through, ATA pass-through and NVMe pass-through protocols (laid out
// as the UEFI specification publishes them), the SD/MMC host driver's SDIO and
// card-information protocols, and the device-path node numbers of storage devices.
#pragma once

#include "efi/efi.h"

// ---- device-path nodes ----
constexpr UINT8 DP_SUBTYPE_PCI = 1;             // HARDWARE_DEVICE_PATH
constexpr UINT8 DP_SUBTYPE_CONTROLLER = 5;      // HARDWARE_DEVICE_PATH
constexpr UINT8 DP_SUBTYPE_SATA = 18;           // MESSAGING_DEVICE_PATH
constexpr UINT8 DP_SUBTYPE_NVME = 23;           // MESSAGING_DEVICE_PATH
constexpr UINT8 DP_SUBTYPE_UFS = 25;            // MESSAGING_DEVICE_PATH
constexpr UINT8 DP_SUBTYPE_SD = 26;             // MESSAGING_DEVICE_PATH
constexpr UINT8 DP_SUBTYPE_EMMC = 29;           // MESSAGING_DEVICE_PATH
constexpr UINT8 DP_SUBTYPE_VIRTUAL_MEDIA = 32;  // MESSAGING_DEVICE_PATH (the layer's disks)
// A subtype has meaning only together with the node's type: 1 here and 1 for DP_SUBTYPE_PCI differ
// just in the type byte, so a match on the subtype alone would take a PCI node for a partition.
constexpr UINT8 DP_SUBTYPE_HARDDRIVE = 1;       // MEDIA_DEVICE_PATH

#pragma pack(push, 1)
// Packing gives the record an alignment of 1, because nodes follow one another in a path at
// whatever byte the previous one ended. This one takes 4 + 1 + 1 = 6 bytes, so the next node may
// start at an address that is not a multiple of 4.
struct UFS_DEVICE_PATH_NODE {
  EFI_DEVICE_PATH Header;
  UINT8 Pun;
  UINT8 Lun;
};
// 4 + 4 + 8 = 16 bytes; the 64-bit field may sit unaligned in a path, which the packed type allows
// for when it is read through this struct.
struct NVME_NAMESPACE_DEVICE_PATH_NODE {
  EFI_DEVICE_PATH Header;
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;
};
#pragma pack(pop)

// ---- Erase Block ----
#define EFI_ERASE_BLOCK_PROTOCOL_GUID                                              \
  {                                                                                \
    0x95a9a93e, 0xa86e, 0x4926, { 0xaa, 0xef, 0x99, 0x18, 0xe7, 0x72, 0xd9, 0x87 } \
  }

// Declared ahead of its body because the function type below takes a pointer to the table that
// holds it.
typedef struct _EFI_ERASE_BLOCK_PROTOCOL EFI_ERASE_BLOCK_PROTOCOL;
typedef struct {
  EFI_EVENT Event;
  EFI_STATUS TransactionStatus;
} EFI_ERASE_BLOCK_TOKEN;
// LBA counts logical blocks but Size counts bytes: erasing 8 blocks of 512 bytes takes a Size of
// 4096.
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_ERASE)(EFI_ERASE_BLOCK_PROTOCOL* This, UINT32 MediaId,
                                            EFI_LBA LBA, EFI_ERASE_BLOCK_TOKEN* Token, UINTN Size);
struct _EFI_ERASE_BLOCK_PROTOCOL {
  UINT64 Revision;
  // Counted in logical blocks, not bytes, so it must be multiplied by the block size before it is
  // compared with Size.
  UINT32 EraseLengthGranularity;
  // Natural alignment puts this pointer at byte 16, after 4 bytes of padding; packing the struct
  // would move it to byte 12 and break the match with the firmware's table.
  EFI_BLOCK_ERASE EraseBlocks;
};

// ---- extended SCSI pass-through ----
#define EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID                                       \
  {                                                                                \
    0x143b7632, 0xb81b, 0x4cb7, { 0xab, 0xd3, 0xb6, 0x25, 0xa5, 0xb9, 0xbf, 0xfe } \
  }

// A target is an array of this many bytes, not a number. An array filled with 0xFF starts an
// enumeration with GetNextTargetLun or GetNextTarget.
constexpr UINTN TARGET_MAX_BYTES = 0x10;
// Directions are seen from the host: a read fills InDataBuffer, a write sends OutDataBuffer.
constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_READ = 0;
constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_WRITE = 1;
constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL = 2;

typedef struct _EFI_EXT_SCSI_PASS_THRU_PROTOCOL EFI_EXT_SCSI_PASS_THRU_PROTOCOL;
typedef struct {
  UINT32 AdapterId;
  UINT32 Attributes;
  // A power of two that data buffer addresses must be a multiple of; 0 and 1 both mean no
  // requirement.
  UINT32 IoAlign;
} EFI_EXT_SCSI_PASS_THRU_MODE;
typedef struct {
  // One second is 10,000,000 units; 0 waits without limit.
  UINT64 Timeout;  // units of 100 ns
  VOID* InDataBuffer;
  VOID* OutDataBuffer;
  VOID* SenseData;
  VOID* Cdb;
  // The transfer lengths are updated to the bytes really moved, so a packet that is sent again
  // needs them set anew.
  UINT32 InTransferLength;
  UINT32 OutTransferLength;
  UINT8 CdbLength;
  UINT8 DataDirection;
  UINT8 HostAdapterStatus;
  // The device's own verdict. PassThru can return EFI_SUCCESS for a command that was delivered but
  // that the device refused, so this and HostAdapterStatus need checking as well.
  UINT8 TargetStatus;
  UINT8 SenseDataLength;
} EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET;

// Callers reach the operations by position, so the order of the members is part of the interface.
struct _EFI_EXT_SCSI_PASS_THRU_PROTOCOL {
  EFI_EXT_SCSI_PASS_THRU_MODE* Mode;
  // A null Event makes the call wait for completion.
  EFI_STATUS(EFIAPI* PassThru)
  (EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
   EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, EFI_EVENT Event);
  // Target is a pointer to the caller's pointer to the array, which must already lead to
  // TARGET_MAX_BYTES bytes.
  EFI_STATUS(EFIAPI* GetNextTargetLun)
  (EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target, UINT64* Lun);
  EFI_STATUS(EFIAPI* BuildDevicePath)
  (EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun, EFI_DEVICE_PATH** DevicePath);
  EFI_STATUS(EFIAPI* GetTargetLun)
  (EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH* DevicePath, UINT8** Target, UINT64* Lun);
  EFI_STATUS(EFIAPI* ResetChannel)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This);
  EFI_STATUS(EFIAPI* ResetTargetLun)
  (EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun);
  EFI_STATUS(EFIAPI* GetNextTarget)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target);
};

// ---- ATA pass-through ----
#define EFI_ATA_PASS_THRU_PROTOCOL_GUID                                            \
  {                                                                                \
    0x1d3de7f0, 0x0807, 0x424f, { 0xaa, 0x69, 0x11, 0xa5, 0x4e, 0x19, 0xa4, 0x6f } \
  }

typedef struct _EFI_ATA_PASS_THRU_PROTOCOL EFI_ATA_PASS_THRU_PROTOCOL;
typedef struct {
  UINT32 Attributes;
  UINT32 IoAlign;
} EFI_ATA_PASS_THRU_MODE;
typedef struct {
  UINT8 Reserved1[2];
  UINT8 AtaStatus;
  UINT8 AtaError;
  UINT8 AtaSectorNumber;
  UINT8 AtaCylinderLow;
  UINT8 AtaCylinderHigh;
  UINT8 AtaDeviceHead;
  UINT8 AtaSectorNumberExp;
  UINT8 AtaCylinderLowExp;
  UINT8 AtaCylinderHighExp;
  UINT8 Reserved2;
  UINT8 AtaSectorCount;
  UINT8 AtaSectorCountExp;
  UINT8 Reserved3[6];
} EFI_ATA_STATUS_BLOCK;
// Twenty single bytes, so no padding arises. A 48-bit sector address is split low half first:
// 0x123456789A puts 9A, 78, 56 in SectorNumber, CylinderLow and CylinderHigh, and 34, 12, 00 in
// their Exp partners.
typedef struct {
  UINT8 Reserved1[2];
  UINT8 AtaCommand;
  UINT8 AtaFeatures;
  UINT8 AtaSectorNumber;
  UINT8 AtaCylinderLow;
  UINT8 AtaCylinderHigh;
  UINT8 AtaDeviceHead;
  UINT8 AtaSectorNumberExp;
  UINT8 AtaCylinderLowExp;
  UINT8 AtaCylinderHighExp;
  UINT8 AtaFeaturesExp;
  UINT8 AtaSectorCount;
  UINT8 AtaSectorCountExp;
  UINT8 Reserved2[6];
} EFI_ATA_COMMAND_BLOCK;

typedef UINT8 EFI_ATA_PASS_THRU_CMD_PROTOCOL;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA = 0x02;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN = 0x04;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT = 0x05;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_DMA = 0x06;
typedef UINT8 EFI_ATA_PASS_THRU_LENGTH;
// A flag to be combined with the value below: 0x80 | 0x20 = 0xA0 makes the transfer lengths byte
// counts. Without it they count sectors, so 4096 bytes in 512-byte sectors would be given as 8.
constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_BYTES = 0x80;
constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT = 0x20;

typedef struct {
  EFI_ATA_STATUS_BLOCK* Asb;
  EFI_ATA_COMMAND_BLOCK* Acb;
  UINT64 Timeout;  // units of 100 ns
  VOID* InDataBuffer;
  VOID* OutDataBuffer;
  UINT32 InTransferLength;
  UINT32 OutTransferLength;
  EFI_ATA_PASS_THRU_CMD_PROTOCOL Protocol;
  EFI_ATA_PASS_THRU_LENGTH Length;
} EFI_ATA_PASS_THRU_COMMAND_PACKET;

struct _EFI_ATA_PASS_THRU_PROTOCOL {
  EFI_ATA_PASS_THRU_MODE* Mode;
  EFI_STATUS(EFIAPI* PassThru)
  (EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port, UINT16 PortMultiplierPort,
   EFI_ATA_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT Event);
  // A Port of 0xFFFF on entry asks for the first port.
  EFI_STATUS(EFIAPI* GetNextPort)(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16* Port);
  EFI_STATUS(EFIAPI* GetNextDevice)
  (EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port, UINT16* PortMultiplierPort);
  EFI_STATUS(EFIAPI* BuildDevicePath)
  (EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port, UINT16 PortMultiplierPort,
   EFI_DEVICE_PATH** DevicePath);
  EFI_STATUS(EFIAPI* GetDevice)
  (EFI_ATA_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH* DevicePath, UINT16* Port,
   UINT16* PortMultiplierPort);
  EFI_STATUS(EFIAPI* ResetPort)(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port);
  EFI_STATUS(EFIAPI* ResetDevice)
  (EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port, UINT16 PortMultiplierPort);
};

// ---- NVMe pass-through ----
#define EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID                                    \
  {                                                                                \
    0x52c78312, 0x8edc, 0x4233, { 0x98, 0xf2, 0x1a, 0x1a, 0xa5, 0xe3, 0x88, 0xa5 } \
  }

typedef struct _EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;
typedef struct {
  UINT32 Attributes;
  UINT32 IoAlign;
  UINT32 NvmeVersion;
} EFI_NVM_EXPRESS_PASS_THRU_MODE;
// The three fields fill exactly 8 + 2 + 22 = 32 bits, the first dword of a command.
typedef struct {
  UINT32 OpCode : 8;
  UINT32 FusedOperation : 2;
  UINT32 Reserved : 22;
} NVME_CDW0;
// Which command dwords of EFI_NVM_EXPRESS_COMMAND are valid.
constexpr UINT8 CDW2_VALID = 0x01;
constexpr UINT8 CDW3_VALID = 0x02;
// The numbering jumps from 3 to 10 because dwords 4 to 9 carry the metadata and data pointers,
// which come from the packet's buffers. A command that sets Cdw10 and Cdw11 needs Flags = 0x04 |
// 0x08 = 0x0C.
constexpr UINT8 CDW10_VALID = 0x04;
constexpr UINT8 CDW11_VALID = 0x08;
constexpr UINT8 CDW12_VALID = 0x10;
constexpr UINT8 CDW13_VALID = 0x20;
constexpr UINT8 CDW14_VALID = 0x40;
constexpr UINT8 CDW15_VALID = 0x80;
typedef struct {
  NVME_CDW0 Cdw0;
  UINT8 Flags;
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
} EFI_NVM_EXPRESS_COMMAND;
typedef struct {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  // The status code begins at bit 17: 0x00020000 >> 17 = 1, an invalid opcode.
  UINT32 DW3;
} EFI_NVM_EXPRESS_COMPLETION;
// The queue decides what an opcode means: 2 is Get Log Page on the admin queue but Read on an I/O
// queue, so a wrong QueueType sends a different command.
constexpr UINT8 NVME_ADMIN_QUEUE = 0;
constexpr UINT8 NVME_IO_QUEUE = 1;
typedef struct {
  UINT64 CommandTimeout;  // units of 100 ns
  VOID* TransferBuffer;
  UINT32 TransferLength;
  VOID* MetadataBuffer;
  UINT32 MetadataLength;
  UINT8 QueueType;
  EFI_NVM_EXPRESS_COMMAND* NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION* NvmeCompletion;
} EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET;

struct _EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE* Mode;
  EFI_STATUS(EFIAPI* PassThru)
  (EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
   EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT Event);
  // 0xFFFFFFFF on entry asks for the first namespace.
  EFI_STATUS(EFIAPI* GetNextNamespace)
  (EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32* NamespaceId);
  EFI_STATUS(EFIAPI* BuildDevicePath)
  (EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId, EFI_DEVICE_PATH** DevicePath);
  EFI_STATUS(EFIAPI* GetNamespace)
  (EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH* DevicePath, UINT32* NamespaceId);
};

// ---- SD/MMC host driver: SDIO command interface ----
#define EFI_SDIO_PROTOCOL_GUID                                                     \
  {                                                                                \
    0xb63f8ec7, 0xa9c9, 0x4472, { 0xa4, 0xc0, 0x4d, 0x8b, 0xf3, 0x65, 0xcc, 0x51 } \
  }

// Response settings of a command.
enum sdio_response_type : UINT32 {
  SDIO_RESPONSE_NONE = 0,
  SDIO_RESPONSE_R1 = 1,
  SDIO_RESPONSE_R1B = 2,
  // From here on the value is not the response's number, since R1B takes 2: R2 is 3 and R3 is 4.
  SDIO_RESPONSE_R2 = 3,
  SDIO_RESPONSE_R3 = 4,
};
// Data settings of a command.
enum sdio_data_type : UINT32 {
  SDIO_NO_DATA = 0,
  SDIO_INPUT_DATA = 1,   // card to host
  SDIO_OUTPUT_DATA = 2,  // host to card
};

typedef struct _EFI_SDIO_PROTOCOL EFI_SDIO_PROTOCOL;
// Sends one command with its argument; for data commands BlockCount blocks of BlockSize
// bytes move through Buffer. CardStatus receives the card's R1 status.
typedef EFI_STATUS(EFIAPI* EFI_SDIO_SEND_COMMAND)(EFI_SDIO_PROTOCOL* This, UINT16 CommandIndex,
                                                  UINT32 Argument, UINT32 ResponseType,
                                                  UINT32 DataType, UINT8* Buffer, UINT32 BlockSize,
                                                  UINT32 BlockCount, UINT32 TimeoutMs,
                                                  UINT32* CardStatus);
// SendCommand moves BlockSize times BlockCount bytes, so 512 and 8 need a Buffer of 4096. Its
// timeout is in milliseconds, unlike the 100 ns units of the pass-through packets.
struct _EFI_SDIO_PROTOCOL {
  UINT32 Revision;
  EFI_SDIO_SEND_COMMAND SendCommand;
};

// ---- SD/MMC host driver: card information ----
#define EFI_CARD_INFO_PROTOCOL_GUID                                                \
  {                                                                                \
    0x1ebe5ab9, 0x2129, 0x49e7, { 0x84, 0xd7, 0xee, 0xb9, 0xfc, 0xe5, 0xde, 0xdd } \
  }

enum card_type : UINT32 {
  CARD_TYPE_MMC = 1,
  CARD_TYPE_SDIO = 2,
  CARD_TYPE_SD = 3,
  // High-capacity cards take block numbers as the argument of data commands, where standard SD
  // cards take byte addresses: block 8 is argument 8 here but 4096 for CARD_TYPE_SD.
  CARD_TYPE_SDHC = 4,
  CARD_TYPE_SDXC = 5,
};
typedef struct {
  UINT32 Revision;
  UINT32 CardType;  // card_type
  // Commands addressed to one card carry this in the upper half of their argument: an RCA of 1
  // becomes 0x00010000.
  UINT16 RCA;       // the card's relative address
} EFI_CARD_INFO_PROTOCOL;
