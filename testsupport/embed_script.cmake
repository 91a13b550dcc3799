# Writes the file IN into the header OUT as the raw string literal kS3ServerScript.
file(READ ${IN} content)
file(WRITE ${OUT} "// Generated from s3_server.py; do not edit.\n#pragma once\ninline constexpr char kS3ServerScript[] = R\"tarnixpy(${content})tarnixpy\";\n")
