int placeholderForNow;
