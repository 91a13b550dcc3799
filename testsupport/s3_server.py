# S3 stand-in for tests (see s3_server.h); replaced below.
