/* The SPA parameters of the camera node, built and parsed in C (the SPA builder macros take the
 * address of compound literals, which C++ does not have). */
#ifndef QXCAM_MEDIA_PIPEWIRE_PARAMS_H
#define QXCAM_MEDIA_PIPEWIRE_PARAMS_H

#include <spa/pod/builder.h>
#include <spa/pod/pod.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An EnumFormat (id SPA_PARAM_EnumFormat) or Format object: raw video of one SPA video format,
 * size and frame rate. */
struct spa_pod* qx_pw_video_format(struct spa_pod_builder* b, uint32_t id, uint32_t spa_format,
                                   uint32_t width, uint32_t height, uint32_t fps_num,
                                   uint32_t fps_den);
/* The Buffers param: min..max buffers of one block of `size` bytes, rows of `stride`. */
struct spa_pod* qx_pw_buffers(struct spa_pod_builder* b, uint32_t min, uint32_t max, uint32_t size,
                              uint32_t stride);
/* The Meta param of a buffer header (pts and sequence per buffer). */
struct spa_pod* qx_pw_meta_header(struct spa_pod_builder* b);
/* A PropInfo of an integer property with its range and default. */
struct spa_pod* qx_pw_prop_info(struct spa_pod_builder* b, uint32_t prop, const char* name,
                                int32_t min, int32_t max, int32_t def);
/* The Props object with the current value of each property. */
struct spa_pod* qx_pw_props(struct spa_pod_builder* b, uint32_t count, const uint32_t* props,
                            const int32_t* values);

/* Reads a raw video Format; 0, or -1 when it is not raw video. */
int qx_pw_parse_video_format(const struct spa_pod* format, uint32_t* spa_format, uint32_t* width,
                             uint32_t* height, uint32_t* fps_num, uint32_t* fps_den);
/* Calls fn for every integer (or float, rounded) property value of a Props object. */
void qx_pw_each_prop(const struct spa_pod* props,
                     void (*fn)(uint32_t prop, int32_t value, void* user), void* user);

#ifdef __cplusplus
}
#endif

#endif
