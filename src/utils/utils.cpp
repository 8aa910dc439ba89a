// Shared stateless routines: the body cipher, digests, random values, byte forms.
