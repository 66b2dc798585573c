/* Keys of the printer-list result dictionaries and of the driver catalogue that the list
 * interface hands hosts and that hosts may hand back. Hosts read and write these strings,
 * so they are ABI; plug-in code names them only through this header. */
#ifndef IOPLEX_INFO_KEYS_H
#define IOPLEX_INFO_KEYS_H

/* Session results. */
#define kInfoPrinterList "InfoPrinterList"
#define kInfoScannerList "InfoScannerList"
#define kInfoScanCount "InfoScanCount"
#define kInfoPMCount "InfoPMCount"
#define kInfoCurrentZoneID "InfoCurrentZoneID"
#define kInfoAppleTalkZoneList "InfoAppleTalkZoneList"

/* Printer entries. */
#define kInfoAddress "InfoAddress"
#define kInfoPrinterName "InfoPrinterName"
#define kInfoTargetName "InfoTargetName"
#define kInfoDisplayName "InfoDisplayName"
#define kInfoPMName "InfoPMName"
#define kInfoSpecialConnection "InfoSpecialConnection"
#define kInfoDeviceID "InfoDeviceID"
#define kInfoIJUTPrinterName "InfoIJUTPrinterName"
#define kInfoIJUTDisplayName "InfoIJUTDisplayName"
#define kInfoPortName "InfoPortName"
#define kInfoIOXType "InfoIOXType"
#define kInfoBiDType "InfoBiDType"
#define kInfoPacketType "InfoPacketType"
#define kInfoStatus "InfoStatus"
#define kInfoD4CDReply "InfoD4CDReply"
#define kInfoPagePrinterSerialNo "InfoPagePrinterSerialNo"
#define kInfoPrinterType "InfoPrinterType"
#define kInfoAttribute "InfoAttribute"
#define kInfoPMCoreVersion "InfoPMCoreVersion"
#define kInfoInvitationKind "InfoInvitationKind"

/* Values of kInfoPrinterType. */
#define kInfoPrinterTypeInkjet "Inkjet"
#define kInfoPrinterTypePage "Page"

/* The catalogue: top level. */
#define kInfoAppleTalkZone "InfoAppleTalkZone"
#define kInfoEntityList "InfoEntityList"
#define kInfoIPAddressList "InfoIPAddressList"
#define kInfoIoplexPluginPath "InfoIoplexPluginPath"

/* The catalogue: per entry (with kInfoPrinterName, kInfoDisplayName, kInfoAttribute,
 * kInfoInvitationKind, kInfoPrinterType, kInfoPMCoreVersion, kInfoPMName and
 * kInfoSpecialConnection above). */
#define kInfoCorePath "InfoCorePath"
#define kInfoInterface "InfoInterface"
#define kInfoNameID "InfoNameID"
#define kInfoPMInfo "InfoPMInfo"
#define kInfoEntityType "InfoEntityType"
#define kOVBrowserInkSetAPIVersion "OVBrowserInkSetAPIVersion"

/* Scanner entries. */
#define kInfoScannerName "InfoScannerName"
#define kInfoScannerTargetType "InfoScannerTargetType"
#define kInfoMACAddress "InfoMACAddress"
/* USB scanners of the channel interface: the product ID text. */
#define kInfoProductID "InfoProductID"

/* The one-address probe's parameter (list type 4). */
#define kInfoTCPIPAddress "InfoTCPIPAddress"

/* Interface bits of records and catalogue entries. */
enum {
  kInfoInterfaceUSB = 1,
  kInfoInterfaceAppleTalk = 2,
  kInfoInterfaceFireWire = 4,
  kInfoInterfaceTCPIP = 8,
  kInfoInterfaceTest = 0x1000000
};

#endif
