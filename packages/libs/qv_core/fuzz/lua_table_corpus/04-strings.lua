s = "\a\b\f\n\r\t\v\\\"\x41\065\z   \
"
l = [==[
long ]] string]==]
--[[ comment ]] q = 'cafÃ© ÿ'
