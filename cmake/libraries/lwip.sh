package=lwip
minimum=2.2.1
