/*
 * Turns plain integers into SPA pods for the node's stream and turns pods received from PipeWire
 * back into integers. Each builder function appends one object to the caller's spa_pod_builder and
 * returns a pointer into that builder's memory, so the result lives no longer than the buffer
 * behind it. The two readers go the other way and allocate nothing: one fills out-parameters, the
 * other calls back for each value. No state is kept between calls.
 */
#include "media/pipewire/params.h"

#include <math.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/iter.h>

/* Every property is a single fixed value, not a choice, so a consumer can accept or refuse it but
   not adjust it; offering several sizes or rates takes one call for each. */
struct spa_pod* qx_pw_video_format(struct spa_pod_builder* b, uint32_t id, uint32_t spa_format,
                                   uint32_t width, uint32_t height, uint32_t fps_num,
                                   uint32_t fps_den) {
  return spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, id, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(spa_format), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&SPA_RECTANGLE(width, height)), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&SPA_FRACTION(fps_num, fps_den)));
}

struct spa_pod* qx_pw_buffers(struct spa_pod_builder* b, uint32_t min, uint32_t max, uint32_t size,
                              uint32_t stride) {
  /* The first argument of a SPA range is the default, so max is also the preferred count: min 2
     and max 8 ask for 8 and accept 2 to 8. dataType is a mask with one bit per memory type, so a
     type without its bit, such as DMA-BUF, is not offered. */
  return spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(max, min, max), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
      SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd)));
}

struct spa_pod* qx_pw_meta_header(struct spa_pod_builder* b) {
  return spa_pod_builder_add_object(b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                    SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                    SPA_PARAM_META_size,
                                    SPA_POD_Int(sizeof(struct spa_meta_header)));
}

struct spa_pod* qx_pw_prop_info(struct spa_pod_builder* b, uint32_t prop, const char* name,
                                int32_t min, int32_t max, int32_t def) {
  return spa_pod_builder_add_object(b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo,
                                    SPA_PROP_INFO_id, SPA_POD_Id(prop), SPA_PROP_INFO_name,
                                    SPA_POD_String(name), SPA_PROP_INFO_type,
                                    SPA_POD_CHOICE_RANGE_Int(def, min, max));
}

struct spa_pod* qx_pw_props(struct spa_pod_builder* b, uint32_t count, const uint32_t* props,
                            const int32_t* values) {
  /* The number of properties is known only at run time, so the object is built by hand between
     push and pop. props and values are parallel arrays of count entries; a count of 0 gives an
     empty Props object. */
  struct spa_pod_frame f;
  spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  for (uint32_t i = 0; i < count; ++i) {
    /* Writes the key and its flags; the next pod written becomes its value, so these two calls
       must stay in this order. */
    spa_pod_builder_prop(b, props[i], 0);
    spa_pod_builder_int(b, values[i]);
  }
  return (struct spa_pod*)spa_pod_builder_pop(b, &f);
}

/* The out-parameters are written after every check has passed, so on -1 they keep what the caller
   had in them. */
int qx_pw_parse_video_format(const struct spa_pod* format, uint32_t* spa_format, uint32_t* width,
                             uint32_t* height, uint32_t* fps_num, uint32_t* fps_den) {
  uint32_t media_type = 0, media_subtype = 0;
  struct spa_video_info_raw raw;
  if (spa_format_parse(format, &media_type, &media_subtype) < 0) return -1;
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return -1;
  /* Size and frame rate are optional in a format. Zeroing first makes an absent one read as 0, so
     a caller must expect fps_den to be 0 before dividing by it. */
  spa_zero(raw);
  if (spa_format_video_raw_parse(format, &raw) < 0) return -1;
  *spa_format = raw.format;
  *width = raw.size.width;
  *height = raw.size.height;
  *fps_num = raw.framerate.num;
  *fps_den = raw.framerate.denom;
  return 0;
}

void qx_pw_each_prop(const struct spa_pod* props,
                     void (*fn)(uint32_t prop, int32_t value, void* user), void* user) {
  const struct spa_pod_prop* p;
  if (!spa_pod_is_object_type(props, SPA_TYPE_OBJECT_Props)) return;
  SPA_POD_OBJECT_FOREACH((const struct spa_pod_object*)props, p) {
    int32_t i;
    float f;
    /* The getters fail on a pod of another type, so the type picks the branch and a value that is
       neither int nor float is skipped silently. lroundf rounds halves away from zero: 2.5 becomes
       3 and -2.5 becomes -3. */
    if (spa_pod_get_int(&p->value, &i) == 0) {
      fn(p->key, i, user);
    } else if (spa_pod_get_float(&p->value, &f) == 0) {
      fn(p->key, (int32_t)lroundf(f), user);
    }
  }
}
