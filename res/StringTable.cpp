// placeholder, replaced by the real tables
