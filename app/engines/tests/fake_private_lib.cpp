// A private shared library for the layout test: found only through the worker's RPATH.
extern "C" const char* ov_fake_private_greeting() { return "private library found"; }
