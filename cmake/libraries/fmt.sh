package=fmtlib
minimum=9.1.0
suites=(bookworm-security bookworm)
