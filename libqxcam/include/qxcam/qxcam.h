/* libqxcam: capture from the qxcam710 camera (the simulated one, or one on USB) through the whole
 * camera driver, hosted in the calling process.
 *
 * The handles form one chain, all opaque:
 *
 *   qxcam_context        explicit library state (settings store, system root); no hidden default
 *   qxcam_device         a listed camera, reference-counted; stays valid after an unplug (opening
 *                        it then fails with QXCAM_ERROR_NO_DEVICE)
 *   qxcam_device_handle  an open camera: its formats, its controls, its one video stream
 *
 * Option structs begin with their size (set it to sizeof the struct): fields are only ever added
 * at their end, and a program built with an older header keeps working.
 *
 * Every function returns an int: QXCAM_SUCCESS (0), a count (>= 0) where it says so, or a
 * negative qxcam_error. qxcam_error_name() and qxcam_strerror() give the code's symbol and a
 * sentence; qxcam_error_detail() gives the last failure's own message on the calling thread.
 *
 * The library never exits the process, never lets a C++ exception out, never writes to stdout,
 * and installs no signal handlers. Two cameras may be open at once (one driver serves both, as a
 * system would run it). Calls on different handles may come from different threads at once;
 * calls on one handle are serialised by the library (qxcam_stop may end another thread's wait in
 * qxcam_get_frame), but qxcam_close must not overlap another call on the same handle. A frame
 * callback runs on the stream's own delivery thread and must not call the library (such calls fail
 * with QXCAM_ERROR_CALLBACK_THREAD).
 *
 * The driver runs on one scaled clock per process: every camera open at the same time shares the
 * settings store, the system root and the simulated speed of the first one opened.
 */
#ifndef QXCAM_QXCAM_H
#define QXCAM_QXCAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this header; qxcam_version() gives the library's. QXCAM_API_VERSION grows with
 * every addition to the API, for feature tests (#if QXCAM_API_VERSION >= ...). */
#define QXCAM_VERSION_MAJOR 0
#define QXCAM_VERSION_MINOR 1
#define QXCAM_VERSION_PATCH 0
#define QXCAM_VERSION_STRING "0.1.0"
#define QXCAM_API_VERSION 0x00010000

#if defined(__GNUC__)
#define QXCAM_API __attribute__((visibility("default")))
#else
#define QXCAM_API
#endif

/* "0.1.0": the library's version (may be newer than the header's). */
QXCAM_API const char* qxcam_version(void);

/* What this build of the library can do: non-zero when it has the capability. */
#define QXCAM_CAP_USB 0x1u          /* cameras on USB (the library was built with libusb-1.0) */
#define QXCAM_CAP_DRIVER_IMAGE 0x2u /* runs the driver's kernel image (32-bit x86 builds) */
QXCAM_API int qxcam_has_capability(uint32_t capability);

/* ---- Errors: the values are frozen. ---- */
typedef enum qxcam_error {
  QXCAM_SUCCESS = 0,
  QXCAM_ERROR_IO = -1,             /* a device or file operation failed */
  QXCAM_ERROR_INVALID_ARG = -2,    /* a null pointer, a bad size field, an unknown name or value */
  QXCAM_ERROR_ACCESS = -3,         /* no permission to open the USB device */
  QXCAM_ERROR_NO_DEVICE = -4,      /* the camera is gone (unplugged, or removed mid-stream) */
  QXCAM_ERROR_NOT_FOUND = -5,      /* no such camera, format or control */
  QXCAM_ERROR_BUSY = -6,           /* in use: claimed by another driver or program, or the driver
                                      already runs with other settings in this process */
  QXCAM_ERROR_TIMEOUT = -7,        /* no frame within the time-out */
  QXCAM_ERROR_OVERFLOW = -8,       /* a buffer too small for the answer */
  QXCAM_ERROR_INTERRUPTED = -10,   /* the wait was ended by qxcam_stop from another thread */
  QXCAM_ERROR_NO_MEM = -11,        /* memory could not be allocated */
  QXCAM_ERROR_NOT_SUPPORTED = -12, /* not possible here (a simulated-camera action on USB, a
                                      library built without USB, a value the driver refuses) */
  QXCAM_ERROR_OUT_OF_RANGE = -50,  /* a control value outside its published range */
  QXCAM_ERROR_INVALID_MODE = -51,  /* wrong state: no stream running, a stream already running,
                                      polling a stream started with a callback */
  QXCAM_ERROR_CALLBACK_THREAD = -52, /* called from a frame callback */
  QXCAM_ERROR_DRIVER = -53,   /* the driver failed the request (the detail names its status) */
  QXCAM_ERROR_TEARDOWN = -54, /* closed, but the driver left requests or memory behind
                                 (the detail lists them) */
  QXCAM_ERROR_OTHER = -99
} qxcam_error;

/* "QXCAM_ERROR_NO_DEVICE" for a code; "QXCAM_ERROR_UNKNOWN" for a value not in the enum. */
QXCAM_API const char* qxcam_error_name(int code);
/* A sentence for a code ("the camera is gone"). */
QXCAM_API const char* qxcam_strerror(int code);
/* The message of the last call on this thread that failed ("cannot open USB device 1:7: Access
 * denied"); "" after a call that succeeded, unless the call says otherwise. Valid until the next
 * library call on this thread. */
QXCAM_API const char* qxcam_error_detail(void);

/* ---- Context ---- */
typedef struct qxcam_context qxcam_context;
typedef struct qxcam_device qxcam_device;
typedef struct qxcam_device_handle qxcam_device_handle;

typedef struct qxcam_init_options {
  size_t size;              /* sizeof(qxcam_init_options) */
  const char* settings_dir; /* the settings store (the driver's registry); NULL or "":
                               $XDG_STATE_HOME/qxcam/registry (~/.local/state/qxcam/registry) */
  const char* state_dir;    /* the system root, where snap.dat lands; NULL or "":
                               $XDG_STATE_HOME/qxcam/systemroot */
  int no_install;           /* non-zero: do not write the installation's settings keys into an
                               empty store on first open (the driver then runs on its built-in
                               values and cannot save settings) */
} qxcam_init_options;

/* A new context; options may be NULL (the defaults). The strings are copied. */
QXCAM_API int qxcam_init(qxcam_context** context, const qxcam_init_options* options);
/* Closes every handle still open in the context, then frees it (and unrefs nothing the caller
 * still holds: listed devices stay valid until unreferenced). NULL is ignored. */
QXCAM_API void qxcam_exit(qxcam_context* context);

/* ---- Listing cameras ---- */
typedef enum qxcam_device_kind {
  QXCAM_DEVICE_SIM = 0, /* the simulated camera */
  QXCAM_DEVICE_USB = 1, /* a camera on this machine's USB (vendor f0c7, product 0710) */
  QXCAM_DEVICE_KIND_MAX_ENUM = 0x7FFFFFFF /* every int is a value of the type */
} qxcam_device_kind;

typedef struct qxcam_device_info {
  qxcam_device_kind kind;
  uint16_t vendor_id, product_id;
  uint8_t bus, address; /* USB only; 0 for the simulated camera */
  char name[32];        /* what qxcam_open_by_name takes for it: "sim", "usb:1:7" */
  char description[64]; /* "the simulated camera", "bus 001 address 007" */
} qxcam_device_info;

/* Fills *list with a NULL-terminated array of the cameras (the simulated one first, then every
 * USB camera) and returns their number. Each device holds one reference. A machine without USB
 * (or a library built without it) lists the simulated camera only; a failure to scan USB is not
 * an error (qxcam_error_detail() then says why). */
QXCAM_API int qxcam_get_device_list(qxcam_context* context, qxcam_device*** list);
/* Frees the array; with unref non-zero also drops one reference of each device. */
QXCAM_API void qxcam_free_device_list(qxcam_device** list, int unref);
QXCAM_API qxcam_device* qxcam_ref_device(qxcam_device* device);
QXCAM_API void qxcam_unref_device(qxcam_device* device);
QXCAM_API int qxcam_get_device_info(const qxcam_device* device, qxcam_device_info* info);

/* ---- Opening ---- */

/* One control request the camera received (what a USB analyser shows), for
 * qxcam_open_options.control_log. data holds the bytes moved (length of them); failure is NULL
 * for a request that was answered, else "stall", "never answered" or "no answer". */
typedef struct qxcam_control_record {
  uint8_t request_type, request;
  uint16_t value, index, length;
  const uint8_t* data;
  size_t data_length;
  const char* failure;
} qxcam_control_record;
/* Called on the bus thread, one record at a time, while the handle is open (the simulated camera
 * only). It must not call the library. The record is valid during the call only. */
typedef void (*qxcam_control_log_fn)(const qxcam_control_record* record, void* user);

typedef struct qxcam_open_options {
  size_t size; /* sizeof(qxcam_open_options) */
  /* The simulated camera: */
  const char* scene;  /* "test" (NULL), "grey", with "-dark" and/or "-blue" */
  const char* y4m;    /* show the frames of this 4:2:0 y4m file instead; NULL: none */
  const char* faults; /* faults on the wire ("drop=0.01,unplug@2s"); NULL: none */
  double speed;       /* the camera and the driver's clock run this many times faster than real
                         time, 1 to 1000 (0: 1) */
  /* A USB camera: */
  int detach_kernel_driver; /* non-zero: detach a kernel driver holding the camera's interface */
  /* Both: */
  qxcam_control_log_fn control_log; /* NULL: none */
  void* control_log_user;
  int debug_print; /* non-zero: the driver's debug output goes to stderr */
  /* The driver's 32-bit x86 kernel image (qxcam710.sys) to load and run in place of the linked
     driver; NULL: the linked driver. Only a 32-bit x86 library can load one
     (qxcam_has_capability(QXCAM_CAP_DRIVER_IMAGE)); elsewhere QXCAM_ERROR_NOT_SUPPORTED. */
  const char* driver_image;
} qxcam_open_options;

/* Opens a listed camera; options may be NULL (the defaults). The handle holds a reference of the
 * device. QXCAM_ERROR_NO_DEVICE for a USB camera that is gone, QXCAM_ERROR_ACCESS without
 * permission, QXCAM_ERROR_BUSY when another driver or program holds it. */
QXCAM_API int qxcam_open(qxcam_device* device, const qxcam_open_options* options,
                         qxcam_device_handle** handle);
/* Opens by name: "sim", "usb" (the first USB camera), "usb:VID:PID" (hex, "usb:f0c7:0710") or
 * "usb:BUS:ADDR" (decimal, "usb:1:7"). */
QXCAM_API int qxcam_open_by_name(qxcam_context* context, const char* name,
                                 const qxcam_open_options* options, qxcam_device_handle** handle);
/* Stops the stream if it runs, closes the camera and frees the handle. QXCAM_ERROR_TEARDOWN when
 * this was the last open camera and the driver left things behind (the handle is freed anyway).
 * NULL is ignored. */
QXCAM_API int qxcam_close(qxcam_device_handle* handle);
/* The listed device of a handle (no new reference). */
QXCAM_API qxcam_device* qxcam_get_device(qxcam_device_handle* handle);

/* ---- Formats ---- */
typedef enum qxcam_pixel_format {
  QXCAM_PIXEL_UNKNOWN = 0,
  QXCAM_PIXEL_I420 = 1,  /* planar 4:2:0: Y (W x H), then U, then V (W/2 x H/2), top row first */
  QXCAM_PIXEL_IYUV = 2,  /* the same layout as I420 under its other name */
  QXCAM_PIXEL_RGB24 = 3, /* B, G, R bytes; rows bottom-up, each padded to 4 bytes */
  QXCAM_PIXEL_MAX_ENUM = 0x7FFFFFFF
} qxcam_pixel_format;

#define QXCAM_FORMAT_BOTTOM_UP 0x1u /* the first row in memory is the bottom of the picture */

typedef struct qxcam_format {
  uint32_t index; /* the driver's index of the format */
  qxcam_pixel_format pixel;
  uint32_t fourcc; /* 'I','4','2','0' as a little-endian word; 0 for RGB24 */
  char name[8];    /* "I420", "IYUV", "RGB24" */
  uint32_t width, height;
  uint32_t bits_per_pixel;
  uint32_t stride;               /* bytes of one row (of the Y plane for planar formats) */
  uint32_t image_size;           /* bytes of one frame */
  uint32_t bit_rate;             /* bits per second at the frame rate */
  uint64_t frame_interval_100ns; /* 333333 */
  uint32_t fps_numerator, fps_denominator; /* 30 / 1 */
  uint32_t flags;                          /* QXCAM_FORMAT_BOTTOM_UP */
} qxcam_format;

/* Copies up to capacity of the offered formats into formats (may be NULL with capacity 0) and
 * returns how many there are, in the driver's order. */
QXCAM_API int qxcam_get_formats(qxcam_device_handle* handle, qxcam_format* formats,
                                size_t capacity);

/* ---- Streaming ---- */
typedef struct qxcam_frame {
  const uint8_t* data;
  size_t bytes_used; /* bytes of the picture (image_size for a whole frame) */
  size_t capacity;   /* bytes of the buffer */
  qxcam_pixel_format pixel;
  uint32_t width, height, stride, flags; /* as the negotiated format */
  /* Counts the frames handed out on this stream from 0; skips a number for every frame the
   * driver completed without a picture or with an error, never repeats. */
  uint64_t sequence;
  int64_t picture_number;  /* the driver's picture number */
  int64_t drop_count;      /* the driver's count of frames dropped so far */
  int64_t presentation_ns; /* the driver's presentation time: stream time since the stream
                              started running, on the driver's clock */
  int64_t duration_ns;     /* the driver's frame duration */
  int64_t monotonic_ns;    /* CLOCK_MONOTONIC when the driver completed the frame */
} qxcam_frame;

/* Called on the stream's delivery thread (one per stream) for each frame, in order. The frame and
 * its data are valid during the call only. No library call may be made from it. When the stream
 * ends by itself (the camera gone, the driver failing every read) it is called once more with
 * frame NULL; qxcam_get_stream_state then tells why. */
typedef void (*qxcam_frame_callback)(const qxcam_frame* frame, void* user);

typedef struct qxcam_stream_params {
  size_t size;                   /* sizeof(qxcam_stream_params) */
  qxcam_pixel_format pixel;      /* QXCAM_PIXEL_UNKNOWN: the first offered format's */
  uint32_t width, height;        /* 0, 0: the first offered size of the pixel format */
  uint32_t buffers;              /* frames queued to the driver, 2 to 16 (0: 4) */
  qxcam_frame_callback callback; /* NULL: frames are polled with qxcam_get_frame */
  void* user;
} qxcam_stream_params;

/* Negotiates the format with the driver, opens the video stream and runs it. *negotiated
 * (may be NULL) receives the format the driver opened. QXCAM_ERROR_NOT_FOUND for a format or size
 * the driver does not offer, QXCAM_ERROR_INVALID_MODE when a stream already runs. */
QXCAM_API int qxcam_start(qxcam_device_handle* handle, const qxcam_stream_params* params,
                          qxcam_format* negotiated);
/* The next frame of a polled stream: waits up to timeout_ms (0: do not wait; -1: until one comes
 * or the stream ends). The frame stays valid, and its buffer out of the driver's queue, until it
 * is given back with qxcam_release_frame or the stream stops. QXCAM_ERROR_TIMEOUT when none came,
 * QXCAM_ERROR_NO_DEVICE once the camera is gone, QXCAM_ERROR_IO when the driver fails every read,
 * QXCAM_ERROR_INTERRUPTED when qxcam_stop ended the wait, QXCAM_ERROR_OVERFLOW when every buffer
 * is held by the caller. */
QXCAM_API int qxcam_get_frame(qxcam_device_handle* handle, int timeout_ms, qxcam_frame** frame);
/* Gives a polled frame back (its buffer is queued to the driver again). */
QXCAM_API int qxcam_release_frame(qxcam_device_handle* handle, qxcam_frame* frame);
/* Stops and closes the stream; every read comes back before it returns, and a callback stream's
 * delivery thread has ended. QXCAM_ERROR_INVALID_MODE when no stream runs. May be called from
 * another thread while one waits in qxcam_get_frame. */
QXCAM_API int qxcam_stop(qxcam_device_handle* handle);

/* QXCAM_SUCCESS while a stream runs, QXCAM_ERROR_INVALID_MODE when none runs, or the error that
 * ended it (QXCAM_ERROR_NO_DEVICE, QXCAM_ERROR_IO) until qxcam_stop. */
QXCAM_API int qxcam_get_stream_state(qxcam_device_handle* handle);

/* Counters of the open camera. */
typedef struct qxcam_stats {
  uint64_t reads_queued, reads_completed; /* reads handed to the driver, and come back */
  uint64_t frames_delivered;              /* with a picture */
  uint64_t frames_empty;                  /* completed without a picture (a rejected frame) */
  uint64_t frames_failed;                 /* completed with an error */
  int64_t drop_count;                     /* the driver's count of dropped frames */
  uint64_t control_requests;              /* control requests the camera received */
  uint64_t iso_transfers;                 /* isochronous transfers submitted */
  uint64_t pipe_resets, port_resets;      /* made by the driver once streaming began */
} qxcam_stats;
QXCAM_API int qxcam_get_stats(qxcam_device_handle* handle, qxcam_stats* stats);

/* The driver's clock in ns (it runs `speed` times faster than real time); presentation times
 * are stream time on it. */
QXCAM_API int qxcam_get_clock_ns(qxcam_device_handle* handle, int64_t* now_ns);

/* ---- Controls ----
 * The picture controls of the standard video proc amp set, then the camera's own. The ids are
 * frozen. Values are 64-bit (RegistryRequest takes a full 32-bit word). */
typedef enum qxcam_control_id {
  QXCAM_CONTROL_BRIGHTNESS = 1,
  QXCAM_CONTROL_CONTRAST = 2,
  QXCAM_CONTROL_HUE = 3,
  QXCAM_CONTROL_SATURATION = 4,
  QXCAM_CONTROL_SHARPNESS = 5,
  QXCAM_CONTROL_GAMMA = 6,
  QXCAM_CONTROL_WHITE_BALANCE = 8,
  QXCAM_CONTROL_BACKLIGHT_COMPENSATION = 9,
  QXCAM_CONTROL_CHIP_ID = 16,
  QXCAM_CONTROL_VIDEO_SETTING = 17,
  QXCAM_CONTROL_BANDWIDTH_SETTING = 18,
  QXCAM_CONTROL_AEI_SETTING = 19,
  QXCAM_CONTROL_AE_METHOD = 20,
  QXCAM_CONTROL_BUTTON_POLL = 21,
  QXCAM_CONTROL_REGISTRY_REQUEST = 22,
  QXCAM_CONTROL_SNAPSHOT_COUNT = 23,
  QXCAM_CONTROL_OFFSET_SCAN = 24,
  QXCAM_CONTROL_MAX_ENUM = 0x7FFFFFFF
} qxcam_control_id;

/* qxcam_control_info.flags */
#define QXCAM_CONTROL_READABLE 0x01u /* a get answers the control's value */
#define QXCAM_CONTROL_WRITABLE 0x02u
#define QXCAM_CONTROL_CAMERA 0x04u /* the camera's own set (else video proc amp) */
#define QXCAM_CONTROL_PUBLISHED                                                         \
  0x08u                          /* minimum, maximum, step and default are the driver's \
                                    published ones (else the accepted range, no default) */
#define QXCAM_CONTROL_AUTO 0x10u /* may be automatic (WhiteBalance) */
/* qxcam_control_info.value_flags, and the flags of qxcam_get_control / qxcam_set_control */
#define QXCAM_CONTROL_VALUE_AUTO 0x1u /* automatic (WhiteBalance) */

typedef struct qxcam_control_info {
  uint32_t id;   /* qxcam_control_id */
  char name[32]; /* "Brightness", as the driver's property is named */
  char description[80];
  int64_t minimum, maximum, step, default_value;
  int64_t current;      /* the value read now (0 when not READABLE or the read failed) */
  uint32_t flags;       /* QXCAM_CONTROL_READABLE ... */
  uint32_t value_flags; /* QXCAM_CONTROL_VALUE_AUTO when WhiteBalance is automatic now */
} qxcam_control_info;

/* Copies up to capacity control ids into ids (may be NULL with capacity 0); returns how many
 * there are. handle may be NULL: every camera has the same controls. */
QXCAM_API int qxcam_list_controls(qxcam_device_handle* handle, uint32_t* ids, size_t capacity);
/* The id of a control by name, ignoring case ("brightness"); QXCAM_ERROR_NOT_FOUND. */
QXCAM_API int qxcam_find_control(const char* name, uint32_t* id);
/* Range, step, default, flags and the current value. With handle NULL: what is known without a
 * camera (name, description, flags without QXCAM_CONTROL_PUBLISHED, the accepted range of the
 * camera's own controls; no current value). */
QXCAM_API int qxcam_describe_control(qxcam_device_handle* handle, uint32_t id,
                                     qxcam_control_info* info);
/* value_flags may be NULL. QXCAM_ERROR_NOT_SUPPORTED for a control that cannot be read. */
QXCAM_API int qxcam_get_control(qxcam_device_handle* handle, uint32_t id, int64_t* value,
                                uint32_t* value_flags);
/* Sets a control. QXCAM_ERROR_OUT_OF_RANGE outside its range (nothing changes); for WhiteBalance
 * QXCAM_CONTROL_VALUE_AUTO in value_flags switches automatic white balance on (value is then
 * ignored) and its absence selects the manual preset `value`. Controls work with or without a
 * running stream: without one the driver's video stream is configured (not run) for them, and
 * the stored picture settings are applied then. Sets made before qxcam_start are made again on
 * the stream it starts; the driver saves the picture settings when a stream closes. */
QXCAM_API int qxcam_set_control(qxcam_device_handle* handle, uint32_t id, int64_t value,
                                uint32_t value_flags);

/* ---- The simulated camera's hands (QXCAM_ERROR_NOT_SUPPORTED on USB) ---- */
typedef enum qxcam_sim_action {
  QXCAM_SIM_PRESS_BUTTON = 1, /* press the snapshot button once */
  QXCAM_SIM_UNPLUG = 2,       /* pull the camera out (a surprise removal) */
  QXCAM_SIM_REPLUG = 3,       /* plug it in again */
  QXCAM_SIM_MAX_ENUM = 0x7FFFFFFF
} qxcam_sim_action;
QXCAM_API int qxcam_sim(qxcam_device_handle* handle, qxcam_sim_action action);

#ifdef __cplusplus
}
#endif

#endif /* QXCAM_QXCAM_H */
