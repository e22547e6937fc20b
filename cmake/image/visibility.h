// Forced in front of every C++ source of the image: all declarations hidden,
// so that -fPIC code reaches our statics PC-relatively instead of via the GOT.
#pragma GCC visibility push(hidden)
