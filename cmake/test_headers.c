/* The C side of the test executables' shared precompiled header. */
