// Build checks of the image: compiled into the firmware only, it holds no code. The image
// must be optimised for size (cmake/Firmware.cmake sets -Os on every firmware target); an
// unoptimised image would still link and run, only several times larger and slower, so the
// build stops here instead.
#if !defined(__OPTIMIZE_SIZE__)
#error "the firmware image must be compiled with -Os"
#endif
