// GTK platform layer
