import './controls.css';
export { Button, type ButtonProps, type ButtonVariant, type ButtonSize } from './Button';
export { TextField, Select, fieldId, type SelectOption } from './Field';
export { Card, SectionHeading, Spinner, PageFrame, type PageAction } from './Layout';
export { Modal } from './Modal';
export { ConfirmDialog, type ConfirmDialogProps } from './ConfirmDialog';
export { ToastStack } from './ToastStack';
export { toast, addToast, removeToast, toastStore, DEFAULT_TOAST_MS, ERROR_TOAST_MS, VISIBLE_TOASTS, type Toast } from './toasts';
