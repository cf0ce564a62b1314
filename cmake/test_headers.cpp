// The target that compiles the test executables' shared precompiled header;
// GoogleTest's main makes it a program like them.
