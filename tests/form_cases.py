"""Request bodies and what a receiver must make of them: one table for the
Python receiver's decoder and for all three receivers on their servers."""

# (body, the fields it decodes to)
GOOD = [
    (b"function=getfrqdata&name=Sample+Voice&filename=a+i.wav&tone=60",
     {"function": "getfrqdata", "name": "Sample Voice", "filename": "a i.wav", "tone": 60}),
    (b"function=getpcmdata&name=%E9%9F%B3%E5%A3%B0&filename=%E3%81%82.wav&tone=-1",
     {"function": "getpcmdata", "name": "音声", "filename": "あ.wav", "tone": -1}),
    (b"function=getpcmdata&name=%E8%A1%A8%E7%A4%BA&filename=%E3%81%82%26%3D%2B%25.wav&tone=-2147483648",
     {"function": "getpcmdata", "name": "表示", "filename": "あ&=+%.wav", "tone": -2147483648}),
    (b"function=getpcmdata&name=&filename=a%26b%3Dc.wav&tone=0",
     {"function": "getpcmdata", "name": "", "filename": "a&b=c.wav", "tone": 0}),
    (b"function=getpcmdata&name=%2a%2B&filename=~-._&tone=7",
     {"function": "getpcmdata", "name": "*+", "filename": "~-._", "tone": 7}),
    (b"tone=2147483647&filename=&name=&function=getfrqdata",
     {"function": "getfrqdata", "name": "", "filename": "", "tone": 2147483647}),
]

# (body, what is wrong with it, as the Python receiver says it)
BAD = [
    (b"", "without '='"),
    (b"function", "without '='"),
    (b"function=getfrqdata&name=a&filename=b", "missing field 'tone'"),
    (b"function=getfrqdata&name=a&filename=b&tone=1&volume=3", "unknown field 'volume'"),
    (b"function=getfrqdata&name=a&name=b&filename=b&tone=1", "given twice"),
    (b"function=format&name=a&filename=b&tone=1", "unknown function"),
    (b"function=getfrqdata&name=a&filename=b&tone=1_0", "not a 32-bit whole number"),
    (b"function=getfrqdata&name=a&filename=b&tone=1.5", "not a 32-bit whole number"),
    (b"function=getfrqdata&name=a&filename=b&tone=2147483648", "not a 32-bit whole number"),
    (b"function=getfrqdata&name=%G1&filename=b&tone=1", "bad percent escape"),
    (b"function=getfrqdata&name=%4&filename=b&tone=1", "bad percent escape"),
    (b"function=getfrqdata&name=%E9%9F&filename=b&tone=1", "not UTF-8"),
    ("function=getfrqdata&name=\u00e9&filename=b&tone=1".encode("utf-8"), "never has"),
    (b'function=getfrqdata&name=a b"<x>&filename=b&tone=1', "never has"),
]
