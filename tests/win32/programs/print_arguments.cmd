@"%~dp0print_arguments.exe" %*
