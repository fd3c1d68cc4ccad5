// A DLL with no exports: what a wrong file in a voice library folder looks like.
int no_exports_placeholder = 0;
