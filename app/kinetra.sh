#!/bin/sh
# Starts Kinetra from its program folder: the program finds its configuration and
# skin in ../config relative to its working directory, bin/.
cd "$(dirname "$0")/bin" && exec ./kinetra
