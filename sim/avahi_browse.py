'''What avahi-browse --parsable prints, read back: the site's client and the wire tests both browse.'''


def unescape(text):
    '''avahi-browse -p escapes names and TXT strings as \\DDD (decimal byte) and \\<char>.'''
    data, out, i = text.encode(), bytearray(), 0
    while i < len(data):
        if data[i] == 0x5c and i + 3 < len(data) and data[i + 1:i + 4].isdigit():
            out.append(int(data[i + 1:i + 4]))
            i += 4
        elif data[i] == 0x5c and i + 1 < len(data):
            out.append(data[i + 1])
            i += 2
        else:
            out.append(data[i])
            i += 1
    return bytes(out)
