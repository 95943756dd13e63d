/* ZqUsbIoctl.h: the device-control protocol of the voice box, shared by both driver editions
 * (ZqUsb, KMDF, and ZQ_USB_R, WDM) and by the applications that drive them.
 *
 * Include it after the platform's own headers (ntddk.h or wdf.h in a driver, windows.h with
 * winioctl.h in an application): the code-layout macros below are only defined here when the
 * includer has none, and the values are the platform's.
 *
 * Every code is METHOD_BUFFERED unless its comment says otherwise: input and output then share
 * one system buffer, so a driver reads all the input it needs before it writes any output.
 *
 * Input layouts:
 *   selector    byte 0 is the line (0 or 1 on the two-line box) for the hook, DTMF, caller-ID,
 *               tone and switch codes;
 *   EEPROM      bytes 0-1 the EEPROM address (little-endian), byte 2 a byte count (at most 8 is
 *               used), and for WRITE_EEPROM the data bytes from byte 3 on.
 * The reply bytes of the device-to-host codes are the box firmware's, passed on unchanged.
 */
#ifndef ZQUSB_IOCTL_H
#define ZQUSB_IOCTL_H

/* ---- Windows device-control code layout ---------------------------------------------------- */

#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#endif
#ifndef FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_UNKNOWN 0x00000022
#endif
#ifndef METHOD_BUFFERED
#define METHOD_BUFFERED 0
#endif
#ifndef METHOD_IN_DIRECT
#define METHOD_IN_DIRECT 1
#endif
#ifndef METHOD_OUT_DIRECT
#define METHOD_OUT_DIRECT 2
#endif
#ifndef FILE_ANY_ACCESS
#define FILE_ANY_ACCESS 0
#endif

#define ZQ_USB_R_IOCTL_CODE(Function, Method) CTL_CODE(FILE_DEVICE_UNKNOWN, (Function), (Method), FILE_ANY_ACCESS)

/* ---- USB maintenance (KMDF edition only; the WDM edition rejects them) ---------------------- */

/* out: wTotalLength bytes, the whole configuration descriptor read at start. */
#define ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR ZQ_USB_R_IOCTL_CODE(0x000, METHOD_BUFFERED) /* 0x220000 */
/* Resets the box's USB port. */
#define ZQ_USB_R_IOCTL_RESET_DEVICE ZQ_USB_R_IOCTL_CODE(0x001, METHOD_BUFFERED) /* 0x220004 */
/* Resets the pipe chosen by the number that ends the file name the handle was opened with. */
#define ZQ_USB_R_IOCTL_RESET_PIPE ZQ_USB_R_IOCTL_CODE(0x002, METHOD_BUFFERED) /* 0x220008 */

/* ---- Box functions -------------------------------------------------------------------------- */

/* No name of their own: the WDM edition accepts them and does nothing, the KMDF edition rejects
 * them. 0x800 is METHOD_IN_DIRECT and 0x801 METHOD_OUT_DIRECT. */
#define ZQ_USB_R_IOCTL_RESERVED_800 ZQ_USB_R_IOCTL_CODE(0x800, METHOD_IN_DIRECT)  /* 0x222001 */
#define ZQ_USB_R_IOCTL_RESERVED_801 ZQ_USB_R_IOCTL_CODE(0x801, METHOD_OUT_DIRECT) /* 0x222006 */
/* in: selector. out: the box's 8-byte DTMF report of the line. */
#define ZQ_USB_R_IOCTL_GET_DTMF ZQ_USB_R_IOCTL_CODE(0x802, METHOD_BUFFERED) /* 0x222008 */
/* in: selector. out: the box's 64-byte caller-ID report of the line. */
#define ZQ_USB_R_IOCTL_GET_FSK ZQ_USB_R_IOCTL_CODE(0x803, METHOD_BUFFERED) /* 0x22200C */
/* Vendor request 4 with input bytes 0-1 as wValue: sent by the WDM edition only, the KMDF
 * edition rejects it. */
#define ZQ_USB_R_IOCTL_LEGACY_804 ZQ_USB_R_IOCTL_CODE(0x804, METHOD_BUFFERED)   /* 0x222010 */
#define ZQ_USB_R_IOCTL_RESERVED_805 ZQ_USB_R_IOCTL_CODE(0x805, METHOD_BUFFERED) /* 0x222014 */
/* in: selector. */
#define ZQ_USB_R_IOCTL_OFFHOOK ZQ_USB_R_IOCTL_CODE(0x806, METHOD_BUFFERED) /* 0x222018 */
#define ZQ_USB_R_IOCTL_ONHOOK ZQ_USB_R_IOCTL_CODE(0x807, METHOD_BUFFERED)  /* 0x22201C */
/* Streams: record bytes then come with read requests, play bytes go with write requests. */
#define ZQ_USB_R_IOCTL_START_RECORD ZQ_USB_R_IOCTL_CODE(0x808, METHOD_BUFFERED) /* 0x222020 */
#define ZQ_USB_R_IOCTL_START_PLAY ZQ_USB_R_IOCTL_CODE(0x809, METHOD_BUFFERED)   /* 0x222024 */
#define ZQ_USB_R_IOCTL_STOP_RECORD ZQ_USB_R_IOCTL_CODE(0x80A, METHOD_BUFFERED)  /* 0x222028 */
#define ZQ_USB_R_IOCTL_STOP_PLAY ZQ_USB_R_IOCTL_CODE(0x80B, METHOD_BUFFERED)    /* 0x22202C */
/* Play bytes each line's FIFO in the driver holds (both editions): 4 s of A-law at 8000 Hz. A
 * write is taken whole or not at all. */
#define ZQUSB_PLAY_FIFO_BYTES 32000
/* out: the box's 4-byte status word. */
#define ZQ_USB_R_IOCTL_READ_STATUS ZQ_USB_R_IOCTL_CODE(0x80C, METHOD_BUFFERED)  /* 0x222030 */
#define ZQ_USB_R_IOCTL_RESERVED_80D ZQ_USB_R_IOCTL_CODE(0x80D, METHOD_BUFFERED) /* 0x222034 */
#define ZQ_USB_R_IOCTL_RESERVED_80E ZQ_USB_R_IOCTL_CODE(0x80E, METHOD_BUFFERED) /* 0x222038 */
#define ZQ_USB_R_IOCTL_RESERVED_80F ZQ_USB_R_IOCTL_CODE(0x80F, METHOD_BUFFERED) /* 0x22203C */
#define ZQ_USB_R_IOCTL_RESERVED_810 ZQ_USB_R_IOCTL_CODE(0x810, METHOD_BUFFERED) /* 0x222040 */
#define ZQ_USB_R_IOCTL_RESERVED_811 ZQ_USB_R_IOCTL_CODE(0x811, METHOD_BUFFERED) /* 0x222044 */
/* out: the box's 4-byte hook-state word. */
#define ZQ_USB_R_IOCTL_GET_SHK2SHK1 ZQ_USB_R_IOCTL_CODE(0x812, METHOD_BUFFERED) /* 0x222048 */
/* in: selector. */
#define ZQ_USB_R_IOCTL_STOP_FSK ZQ_USB_R_IOCTL_CODE(0x813, METHOD_BUFFERED)  /* 0x22204C */
#define ZQ_USB_R_IOCTL_START_FSK ZQ_USB_R_IOCTL_CODE(0x814, METHOD_BUFFERED) /* 0x222050 */
/* out: 1 byte each. */
#define ZQ_USB_R_IOCTL_GET_BOARD_CODE ZQ_USB_R_IOCTL_CODE(0x816, METHOD_BUFFERED) /* 0x222058 */
#define ZQ_USB_R_IOCTL_GET_BOARD_TYPE ZQ_USB_R_IOCTL_CODE(0x817, METHOD_BUFFERED) /* 0x22205C */
/* in: selector. */
#define ZQ_USB_R_IOCTL_SWITCH ZQ_USB_R_IOCTL_CODE(0x818, METHOD_BUFFERED)       /* 0x222060 */
#define ZQ_USB_R_IOCTL_ENABLE_DTMF ZQ_USB_R_IOCTL_CODE(0x819, METHOD_BUFFERED)  /* 0x222064 */
#define ZQ_USB_R_IOCTL_DISABLE_DTMF ZQ_USB_R_IOCTL_CODE(0x81A, METHOD_BUFFERED) /* 0x222068 */
#define ZQ_USB_R_IOCTL_ENABLE_TONE ZQ_USB_R_IOCTL_CODE(0x81B, METHOD_BUFFERED)  /* 0x22206C */
#define ZQ_USB_R_IOCTL_DISABLE_TONE ZQ_USB_R_IOCTL_CODE(0x81C, METHOD_BUFFERED) /* 0x222070 */
/* in: EEPROM header, then the count's bytes (at most 8 are written). */
#define ZQ_USB_R_IOCTL_WRITE_EEPROM ZQ_USB_R_IOCTL_CODE(0x81D, METHOD_BUFFERED) /* 0x222074 */
/* in: EEPROM header. out: the count's bytes (at most 8). */
#define ZQ_USB_R_IOCTL_READ_EEPROM ZQ_USB_R_IOCTL_CODE(0x81E, METHOD_BUFFERED) /* 0x222078 */
/* out: 1 byte, the driver edition's version (ZQ_USB_R_KMDF_VERSION, ZQ_USB_R_WDM_VERSION). */
#define ZQ_USB_R_IOCTL_GET_VERSION ZQ_USB_R_IOCTL_CODE(0x81F, METHOD_BUFFERED) /* 0x22207C */
/* in: byte 0 the play channel, 0 or (any other value) 1. */
#define ZQ_USB_R_IOCTL_CHANNEL_START_PLAY ZQ_USB_R_IOCTL_CODE(0x820, METHOD_BUFFERED) /* 0x222080 */
#define ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY ZQ_USB_R_IOCTL_CODE(0x821, METHOD_BUFFERED)  /* 0x222084 */
#define ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET ZQ_USB_R_IOCTL_CODE(0x822, METHOD_BUFFERED)  /* 0x222088 */
#define ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET ZQ_USB_R_IOCTL_CODE(0x823, METHOD_BUFFERED) /* 0x22208C */
/* Resets the box's USB port, then tells the box with vendor request 36. */
#define ZQ_USB_R_IOCTL_RESET_USB ZQ_USB_R_IOCTL_CODE(0x824, METHOD_BUFFERED) /* 0x222090 */

/* ---- Vendor requests (bRequest) on the box's default pipe ----------------------------------- */

#define ZQ_USB_R_REQUEST_GET_FSK 3             /* IN, wValue line, 64 bytes */
#define ZQ_USB_R_REQUEST_LEGACY_804 4          /* OUT, wValue input word 0 (WDM edition only) */
#define ZQ_USB_R_REQUEST_GET_DTMF 10           /* IN, wValue line, 8 bytes */
#define ZQ_USB_R_REQUEST_READ_STATUS 12        /* IN, 4 bytes */
#define ZQ_USB_R_REQUEST_ONHOOK 16             /* OUT, wValue line */
#define ZQ_USB_R_REQUEST_OFFHOOK 17            /* OUT, wValue line */
#define ZQ_USB_R_REQUEST_GET_SHK2SHK1 18       /* IN, 4 bytes */
#define ZQ_USB_R_REQUEST_START_FSK 19          /* OUT, wValue line */
#define ZQ_USB_R_REQUEST_STOP_FSK 20           /* OUT, wValue line */
#define ZQ_USB_R_REQUEST_GET_BOARD_CODE 22     /* IN, 1 byte */
#define ZQ_USB_R_REQUEST_GET_BOARD_TYPE 23     /* IN, 1 byte */
#define ZQ_USB_R_REQUEST_SWITCH 24             /* OUT, wValue line */
#define ZQ_USB_R_REQUEST_ENABLE_DTMF 25        /* OUT, wValue line */
#define ZQ_USB_R_REQUEST_DISABLE_DTMF 26       /* OUT, wValue line */
#define ZQ_USB_R_REQUEST_ENABLE_TONE 27        /* OUT, wValue line */
#define ZQ_USB_R_REQUEST_DISABLE_TONE 28       /* OUT, wValue line */
#define ZQ_USB_R_REQUEST_WRITE_EEPROM 29       /* OUT, wValue address, data stage the bytes */
#define ZQ_USB_R_REQUEST_READ_EEPROM 30        /* IN, wValue address, a flag byte then the bytes */
#define ZQ_USB_R_REQUEST_ENABLE_AUTO_RESET 34  /* OUT */
#define ZQ_USB_R_REQUEST_DISABLE_AUTO_RESET 35 /* OUT */
#define ZQ_USB_R_REQUEST_RESET_USB 36          /* OUT, after the port reset */

/* ---- Buffer sizes ---------------------------------------------------------------------------- */

#define ZQ_USB_R_SELECTOR_BYTES 1    /* input of the per-line codes */
#define ZQ_USB_R_DTMF_REPORT_BYTES 8 /* GET_DTMF reply */
#define ZQ_USB_R_FSK_REPORT_BYTES 64 /* GET_FSK reply */
#define ZQ_USB_R_WORD_BYTES 4        /* READ_STATUS and GET_SHK2SHK1 replies */
#define ZQ_USB_R_BOARD_BYTES 1       /* GET_BOARD_CODE and GET_BOARD_TYPE replies */
#define ZQ_USB_R_EEPROM_HEADER_BYTES 3
#define ZQ_USB_R_EEPROM_MAX_COUNT 8    /* larger counts move 8 bytes */
#define ZQ_USB_R_EEPROM_READ_FLAG_OK 1 /* first reply byte of READ_EEPROM when the box read */
#define ZQ_USB_R_VERSION_BYTES 1

#define ZQ_USB_R_KMDF_VERSION 0x3E /* GET_VERSION of ZqUsb */
#define ZQ_USB_R_WDM_VERSION 0x16  /* GET_VERSION of ZQ_USB_R */

#endif /* ZQUSB_IOCTL_H */
