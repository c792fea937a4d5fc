/* A program of someone else's, built against the installed library with pkg-config: lists the
 * cameras, opens the simulated one and reads a frame. */
#include <qxcam/qxcam.h>
#include <stdio.h>

/* Each stage that fails ends the run with its own exit code, from 1 for the init to 5 for the
   close, so a calling script can tell how far it got. */
int main(void) {
  qxcam_context* context = NULL;
  qxcam_device** list = NULL;
  qxcam_device_handle* handle = NULL;
  qxcam_open_options options = {0};
  qxcam_stream_params params = {0};
  qxcam_frame* frame = NULL;
  int n, r;
  if (qxcam_init(&context, NULL) != QXCAM_SUCCESS) return 1;
  n = qxcam_get_device_list(context, &list);
  if (n < 1) return 2;
  options.size = sizeof options;
  options.speed = 4;
  r = qxcam_open(list[0], &options, &handle);
  /* Freed before r is tested, so the list goes whether or not the open worked. */
  qxcam_free_device_list(list, 1);
  if (r != QXCAM_SUCCESS) {
    fprintf(stderr, "open: %s: %s\n", qxcam_error_name(r), qxcam_error_detail());
    return 3;
  }
  params.size = sizeof params;
  params.pixel = QXCAM_PIXEL_I420;
  params.width = 160;
  params.height = 120;
  r = qxcam_start(handle, &params, NULL);
  /* A failed start skips the read and keeps its code in r, so one report serves both calls. */
  if (r == QXCAM_SUCCESS) r = qxcam_get_frame(handle, 10000, &frame);
  if (r != QXCAM_SUCCESS) {
    fprintf(stderr, "stream: %s: %s\n", qxcam_error_name(r), qxcam_error_detail());
    return 4;
  }
  printf("qxcam %s: frame of %lu bytes\n", qxcam_version(), (unsigned long)frame->bytes_used);
  /* Comes after the printf, which still reads the frame's bytes_used. */
  qxcam_release_frame(handle, frame);
  qxcam_stop(handle);
  r = qxcam_close(handle);
  qxcam_exit(context);
  return r == QXCAM_SUCCESS ? 0 : 5;
}
