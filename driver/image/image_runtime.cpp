// What a freestanding C++ image needs from a runtime, for the kernel image: nothing the driver
// uses may need more than this file (the link fails otherwise).
