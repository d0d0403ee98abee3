# The demo build's settings: the public halves of the demo's fixed signers (their seeds are in
# demo.hpp; demo_test.cpp checks that the two agree) and an identifier of its own, so the demo
# keeps its data, its stored sign-in and its single-instance name apart from a normal build.
set(LANTERN_DEMO_RELEASE_PUBKEY "1ff30f9009931ee7b608c5227f8b658c9f52e4a3c4ddeec00111596043cf4f0d")
set(LANTERN_DEMO_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEM2MTZFNzQ0NDY1NkQ2RgpSV1JNWVc1MFJHVnRiOVQrdjdDS3RQVldDNU9mUGpwakNhdGdwalBhY25MaFh3dUdxQWFJNk5Sbwo=")
set(LANTERN_DEMO_APP_ID "com.mossbury.lantern.demo")
# The version of the newer launcher that the demo's update feed offers (the demo-next tree).
set(LANTERN_DEMO_NEXT_VERSION "0.2.14")
